#include "src/safe_path.hpp"
