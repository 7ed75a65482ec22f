#include "http/response_writer.hpp"
