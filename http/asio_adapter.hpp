// Runs the connection state machine over a socket. The only file of the
// connection layer that knows about Asio.
#pragma once

#include <functional>
#include <optional>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/connection_error.hpp"
#include "http/message.hpp"
#include "src/blocking_pool.hpp"

namespace tarnwick::http {

/// Asio reports system errors in a category of its own; the rest of the
/// server compares and describes them in the standard system category.
std::error_code from_asio(std::error_code ec);

/// A handler's answer: ready at once, or produced by waiting for other work.
using Reply = std::variant<Response, asio::awaitable<Response>>;

/// Called once per request, one request at a time; the request's views are
/// valid until the reply is ready.
using RequestCallback = std::function<Reply(const Request&)>;

/// Serves one connection until it ends: nothing on a normal end, else the
/// error that ended it. Response bodies that are streams are read on `pool`.
/// The socket is closed when it returns.
asio::awaitable<std::optional<ConnectionError>> serve_http_connection(
    asio::ip::tcp::socket socket, BlockingPool& pool, RequestCallback callback);

}  // namespace tarnwick::http
