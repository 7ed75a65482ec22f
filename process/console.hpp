// Whole-line console output. Each line goes out in one write while the
// stream is held, so lines of concurrent requests never mix, and nothing is
// left in a user-space buffer (standard output may be a pipe or a file).
#pragma once

#include <string_view>

namespace tarnwick::console {

/// Writes `line` (which carries its own "\n") to standard output.
void out(std::string_view line);

/// Writes `line` (which carries its own "\n") to standard error.
void err(std::string_view line);

}  // namespace tarnwick::console
