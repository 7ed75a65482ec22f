#pragma once

// The socket's own headers first: Asio's internal ones rely on their order.
// clang-format off
#include "http/asio/asio_adapter.hpp"

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/execution_context.hpp>
// clang-format on

namespace tarnwick::http {

/// A wait for a socket to have something to read (bytes, its end, an
/// error) that begins without a system call.
///
/// Asio's own wait first re-arms the socket with the kernel (one epoll_ctl
/// per wait), since readiness that arrived before the wait began would
/// otherwise go unreported: the loop may already have taken that event,
/// found nobody waiting and dropped it. That cannot happen when a read in
/// the current turn of the socket's loop found nothing left to read and the
/// loop is run by one thread: whatever arrives after that read leaves an
/// event that the loop only takes in a later turn, when this wait is
/// already there to receive it.
///
/// It belongs to the object that waits and is begun again for every wait;
/// it allocates nothing.
class QuietReadableWait : private asio::detail::reactor_op {
public:
    enum class Outcome {
        readable,   ///< something can be read: bytes, the end, an error
        failed,     ///< the wait itself failed (the socket was closed)
        abandoned,  ///< the loop is shutting down; nothing will be read
    };
    /// Told the outcome once per wait, on the socket's loop; it may destroy
    /// the wait.
    using Then = void (*)(void* context, Outcome outcome);

    explicit QuietReadableWait(Then then);

    /// The reactor of `loop` when one thread runs the loop (its concurrency
    /// hint says so: 1, or sockets without locks), as only then is a quiet
    /// wait sound; otherwise null.
    static asio::detail::reactor* reactor_for_quiet_waits(asio::execution_context& loop);

    /// Begins the wait on `socket`, whose loop `reactor` belongs to. The
    /// caller promises that a read of the socket in the loop's current turn
    /// found nothing behind what it read (nor the end of the input).
    void start(StreamSocket& socket, asio::detail::reactor& reactor, void* context);

private:
    static status perform(asio::detail::reactor_op* base);
    static void complete(void* owner, asio::detail::scheduler_operation* base,
                         const asio::error_code& ec, std::size_t);

    Then then_;
    void* context_ = nullptr;
    /// Set while the wait is being begun: the reactor then offers it a try
    /// at once, and the answer is that nothing is there yet.
    bool beginning_ = false;
};

}  // namespace tarnwick::http
