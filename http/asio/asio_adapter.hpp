// Runs the connection state machine over a socket. The only file of the
// connection layer that knows about Asio.
#pragma once

#include <chrono>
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

/// How long a peer may accept no bytes at all while the connection has bytes
/// for it, before the connection is ended. A peer that reads slowly is never
/// ended as long as its bytes move, and an idle connection has nothing to
/// send, so this limits only a client that stopped reading.
inline constexpr std::chrono::milliseconds default_send_timeout{60'000};

/// What every connection of a server shares; it must outlive them all.
struct ConnectionSettings {
    BlockingPool& pool;  ///< reads response bodies that are streams
    std::chrono::milliseconds send_timeout = default_send_timeout;
};

/// Serves one connection until it ends, on the socket's executor, and
/// returns at once: nothing of the exchange runs on the calling thread, not
/// even the first read.
///
/// The socket's event loop must be run by exactly one thread. Between
/// requests a connection only waits for readiness, and it starts that wait
/// right after a read found nothing; with one thread no readiness event can
/// be taken by the loop in between and missed.
void start_http_connection(asio::ip::tcp::socket socket, const ConnectionSettings& settings,
                           std::unique_ptr<ConnectionHandler> handler);

}  // namespace tarnwick::http
