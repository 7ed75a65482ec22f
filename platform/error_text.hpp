// What the operating system says about its errors. The forms in which the
// program shows them are made from these in base/os_error.hpp.
#pragma once

#include <string>
#include <system_error>

namespace tarnwick::platform {

/// The calling thread's last error, in the system category: errno on
/// Linux, GetLastError() on Windows.
std::error_code last_error() noexcept;

/// Appends the system's own description of `code`, an error of the system
/// category, as one line of UTF-8 text (strerror's text on Linux,
/// FormatMessageW's on Windows). A code the system has no text for is
/// described as "Unknown error <code>".
void append_description(std::string& out, int code);

/// The errno value (std::errc) that `code`, an error of the system
/// category, stands for; 0 when none does. On Linux the codes are errno
/// values already.
int portable_code(int code) noexcept;

}  // namespace tarnwick::platform
