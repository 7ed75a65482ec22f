// Text forms of operating-system errors.
#pragma once

#include <string>
#include <system_error>

namespace tarnwick {

/// Builds an error code in the system category from an errno value.
inline std::error_code os_error(int code) { return {code, std::system_category()}; }

/// The last errno as an error code.
std::error_code last_os_error();

/// The kind of an error in a few lower-case words ("not found",
/// "permission denied", "address in use", ...), or "other".
std::string_view error_kind(const std::error_code& ec);

/// Short form used in request-handling lines:
/// "<system description> (os error <code>)".
std::string short_error_text(const std::error_code& ec);
/// The same appended to `out`.
void append_short_error_text(std::string& out, const std::error_code& ec);

/// Detailed form used in fatal and connection diagnostics; it also names the
/// kind: "<system description> (os error <code>, kind: <kind>)".
std::string detailed_error_text(const std::error_code& ec);

}  // namespace tarnwick
