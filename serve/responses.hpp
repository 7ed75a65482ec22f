// The fixed answers shared by the request handlers.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace tarnwick {

/// 404 with the body "Not Found" and no header.
http::Response not_found_response();

/// 403 with the body "Forbidden" and no header.
http::Response forbidden_response();

/// 200 with `bytes` as a complete body and no header. The bytes must live
/// for the whole process (built-in resources), so they are sent without a
/// copy.
http::Response bytes_response(std::string_view bytes);

}  // namespace tarnwick
