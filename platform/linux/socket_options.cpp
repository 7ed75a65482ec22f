#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/error_text.hpp"

namespace tarnwick::platform {

std::error_code set_listener_address_options(NativeSocket listener) noexcept {
    // Lets a restarted server bind while connections of the previous one
    // linger; it never lets two listeners share an address.
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_error();
    return {};
}

bool set_listener_connection_options(NativeSocket listener) noexcept {
    // Accepted connections inherit it. A listener of another kind (a Unix
    // socket) refuses it; its connections then look for themselves.
    const int on = 1;
    const bool reports_input_queue =
        ::setsockopt(listener, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
    // Every answer leaves in whole writes, the head held back with MSG_MORE
    // for the bytes that follow it, so there are no small writes for the
    // kernel to gather. Left to gather anyway, it would hold the last,
    // partial segment of a large answer until the client acknowledged the
    // segments before it.
    (void)::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return reports_input_queue;
}

void set_connection_options(NativeSocket) noexcept {}

}  // namespace tarnwick::platform
