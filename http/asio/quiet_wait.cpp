#include "http/asio/quiet_wait.hpp"

#include <asio/detail/concurrency_hint.hpp>
#include <asio/io_context.hpp>

namespace tarnwick::http {

namespace {

// Asio keeps a socket's descriptor and its registration with the reactor
// out of its public interface; the wait needs both. A pointer to the
// protected member, formed through a derived class, reaches them without
// pretending that the socket is of that class.
struct SocketInternals : StreamSocket {
    static auto& of(StreamSocket& socket) {
        return (socket.*(&SocketInternals::impl_)).get_implementation();
    }
};

}  // namespace

QuietReadableWait::QuietReadableWait(Then then)
    : reactor_op(asio::error_code(), &QuietReadableWait::perform, &QuietReadableWait::complete),
      then_(then) {}

asio::detail::reactor* QuietReadableWait::reactor_for_quiet_waits(asio::execution_context& loop) {
    const int hint = asio::use_service<asio::detail::scheduler>(loop).concurrency_hint();
    if (hint != 1 && ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint)) return nullptr;
    return &asio::use_service<asio::detail::reactor>(loop);
}

void QuietReadableWait::start(StreamSocket& socket, asio::detail::reactor& reactor, void* context) {
    auto& internals = SocketInternals::of(socket);
    context_ = context;
    ec_ = asio::error_code();
    bytes_transferred_ = 0;
    beginning_ = true;
    // Allowed a first try, the reactor queues the wait without re-arming the
    // socket; the try itself costs nothing (see perform).
    reactor.start_op(asio::detail::reactor::read_op, internals.socket_, internals.reactor_data_,
                     this,
                     /*is_continuation=*/false, /*allow_speculative=*/true);
    // Still ours: even a wait that ends at once (a closed socket) ends in a
    // later turn of this thread's loop.
    beginning_ = false;
}

asio::detail::reactor_op::status QuietReadableWait::perform(asio::detail::reactor_op* base) {
    auto* self = static_cast<QuietReadableWait*>(base);
    // Asked while beginning, the answer is known: nothing has arrived since
    // the caller's read. Asked later, the kernel has reported the socket.
    return self->beginning_ ? not_done : done;
}

void QuietReadableWait::complete(void* owner, asio::detail::scheduler_operation* base,
                                 const asio::error_code& ec, std::size_t) {
    auto* self = static_cast<QuietReadableWait*>(static_cast<asio::detail::reactor_op*>(base));
    const Outcome outcome = owner == nullptr ? Outcome::abandoned
                            : ec             ? Outcome::failed
                                             : Outcome::readable;
    self->then_(self->context_, outcome);
}

}  // namespace tarnwick::http
