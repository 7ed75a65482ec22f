#include "http/request_parser.hpp"
