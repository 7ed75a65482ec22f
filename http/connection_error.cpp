#include "http/connection_error.hpp"
