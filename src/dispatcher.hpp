// Turns one request into one response: the fixed routes, the served folder,
// and the refusal of every method but GET.
#pragma once

#include <string>
#include <string_view>

#include "http/asio_adapter.hpp"
#include "http/message.hpp"
#include "src/blocking_pool.hpp"
#include "src/socket_address.hpp"

namespace tarnwick {

/// Decodes "%XX" escapes (two hex digits, either case); a "%" without two
/// hex digits after it stays as it is, and so does "+".
std::string percent_decode(std::string_view path);

/// The relative path of a decoded request path: every leading "." and "/"
/// removed, then every trailing "/".
std::string_view trim_request_path(std::string_view decoded);

/// Answers `request` from the client at `client`; file work runs on `pool`.
http::Reply handle_request(const http::Request& request, const SocketAddress& client,
                           BlockingPool& pool);

}  // namespace tarnwick
