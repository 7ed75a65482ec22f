#include "src/socket_address.hpp"
