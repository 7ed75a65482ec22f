#include "src/resources.hpp"
