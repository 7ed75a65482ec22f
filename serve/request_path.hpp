// From the path of a request target to the relative path inside the served
// folder.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

/// Decodes "%XX" escapes (two hex digits, either case); a "%" without two
/// hex digits after it stays as it is, and so does "+".
std::string percent_decode(std::string_view path);

/// The relative path of a decoded request path: every leading "." and "/"
/// removed, then every trailing "/".
std::string_view trim_request_path(std::string_view decoded);

}  // namespace tarnwick
