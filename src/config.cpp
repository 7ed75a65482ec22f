#include "src/config.hpp"
