// Runs the connection state machine over a socket. The only file of the
// connection layer that knows about Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include "base/socket_address.hpp"
#include "http/connection_error.hpp"
#include "http/head_budget.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"

namespace tarnwick::http {

/// Asio reports system errors in a category of its own; the rest of the
/// server compares and describes them in the standard system category.
std::error_code from_asio(std::error_code ec);

/// A connected stream socket: TCP, or a Unix domain socket.
using StreamSocket = asio::generic::stream_protocol::socket;

/// A handler's answer: ready at once, or produced by waiting for other work.
using Reply = std::variant<Response, asio::awaitable<Response>>;

/// Where a connection may go on in another event loop.
enum class MovePoint : std::uint8_t {
    idle,        ///< about to wait for its next request
    file_steps,  ///< between two steps of a long file
};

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

    /// With the PROXY protocol: the client that the header names, once,
    /// before the first request. Not called when the header keeps the
    /// socket's own peer.
    virtual void proxied(const SocketAddress& /*source*/) {}

    /// With the PROXY protocol: the connection was closed because its header
    /// was not valid or did not arrive whole; nothing was answered. Called
    /// instead of ended(), after the socket was closed.
    virtual void refused(std::string_view /*reason*/) {}

    /// Asked, on the connection's own thread, each time the connection
    /// reaches `point`: the event loop (run by one thread) that it is to go
    /// on in instead of its own, or null to stay. A connection that moves
    /// keeps its handler, its socket and the response it is sending.
    virtual asio::io_context* next_loop(MovePoint point) {
        (void)point;
        return nullptr;
    }
};

/// How long a peer may accept no bytes at all while the connection has bytes
/// for it, before the connection is ended. A peer that reads slowly is never
/// ended as long as its bytes move, and an idle connection has nothing to
/// send, so this limits only a client that stopped reading.
inline constexpr std::chrono::milliseconds default_send_timeout{60'000};

/// How long a head may take to arrive whole once its first byte has come:
/// a request head, answered 408 when it takes longer, and the PROXY header,
/// counted from the start of the connection, which is refused. A connection
/// that waits between requests, with no byte of the next one yet, has no
/// limit.
inline constexpr std::chrono::milliseconds default_head_timeout{60'000};

/// What every connection of a server shares; it must outlive them all.
struct ConnectionSettings {
    BlockingPool& pool;  ///< reads response bodies that are streams
    std::chrono::milliseconds send_timeout = default_send_timeout;
    std::chrono::milliseconds head_timeout = default_head_timeout;
    /// What unfinished heads may hold together; none: no bound.
    HeadBudget* head_budget = nullptr;
    /// The connections come from a listener that prepare_listener() made
    /// tell its input queue (TCP). Only then do reads take control messages:
    /// on a Unix socket those could carry descriptors (SCM_RIGHTS), which
    /// the kernel otherwise drops unopened.
    bool reports_input_queue = false;
};

/// Lets the connections that `listener` (a listening socket) accepts tell,
/// with each read, whether anything follows the bytes read; they then skip
/// reads that would find nothing. Their segments also leave as soon as they
/// are written. True when the listener took it (a TCP one); connections
/// from listeners that were not prepared, or cannot be (a Unix socket), are
/// served the same, with those reads.
bool prepare_listener(int listener);

/// Serves one connection until it ends, on the socket's executor, and
/// returns at once: nothing of the exchange runs on the calling thread, not
/// even the first read.
///
/// The socket's event loop must be run by exactly one thread. Between
/// requests a connection only waits for readiness, and it starts that wait
/// right after a read found nothing; with one thread no readiness event can
/// be taken by the loop in between and missed.
void start_http_connection(StreamSocket socket, const ConnectionSettings& settings,
                           std::unique_ptr<ConnectionHandler> handler);

/// As start_http_connection, for a connection that must begin with a PROXY
/// protocol header (version 1 or 2). The header is read and checked before
/// the HTTP layer sees a byte; bytes that arrived with it are the start of
/// the first request. A connection that closes before sending anything ends
/// as an idle one would; any other without a valid header, or without the
/// whole header within the head timeout of its start, is refused.
void start_proxied_http_connection(StreamSocket socket, const ConnectionSettings& settings,
                                   std::unique_ptr<ConnectionHandler> handler);

}  // namespace tarnwick::http
