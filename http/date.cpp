#include "http/date.hpp"
