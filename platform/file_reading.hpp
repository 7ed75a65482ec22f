// Reads a small file whole, such as the settings file.
#pragma once

#include <string>
#include <system_error>

namespace tarnwick::platform {

/// Reads the file at `path` (UTF-8; a relative one against the working
/// directory) into `content`, replacing what it held. The error is the
/// system's, or std::errc::not_enough_memory when the content does not fit
/// in memory.
std::error_code read_whole_file(const char* path, std::string& content);

}  // namespace tarnwick::platform
