// Runs the connection state machine over a socket. The only file of the
// connection layer that knows about Asio.
#pragma once

#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/connection_error.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"

namespace tarnwick::http {

/// Asio reports system errors in a category of its own; the rest of the
/// server compares and describes them in the standard system category.
std::error_code from_asio(std::error_code ec);

/// A handler's answer: ready at once, or produced by waiting for other work.
using Reply = std::variant<Response, asio::awaitable<Response>>;

/// What the owner of a connection provides.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;

    /// Called once per request, one request at a time; the request's views
    /// are valid until the reply is ready.
    virtual Reply handle(const Request& request) = 0;

    /// Called once when the connection has ended: nothing on a normal end,
    /// else the error that ended it. A connection that ends at once has its
    /// socket closed by then; one whose last response was sent in full has
    /// sent its last byte, and its socket closes when the client has
    /// finished sending (within a few seconds). Not called for a connection
    /// that is dropped because its event loop stops.
    virtual void ended(std::optional<ConnectionError> error) = 0;
};

/// Serves one connection until it ends, on the socket's executor, and
/// returns at once: nothing of the exchange runs on the calling thread, not
/// even the first read. Response bodies that are streams are read on `pool`.
///
/// The socket's event loop must be run by exactly one thread. Between
/// requests a connection only waits for readiness, and it starts that wait
/// right after a read found nothing; with one thread no readiness event can
/// be taken by the loop in between and missed.
void start_http_connection(asio::ip::tcp::socket socket, BlockingPool& pool,
                           std::unique_ptr<ConnectionHandler> handler);

}  // namespace tarnwick::http
