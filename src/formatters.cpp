#include "src/formatters.hpp"
