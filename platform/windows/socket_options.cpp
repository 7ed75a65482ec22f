#include "platform/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tarnwick::platform {

namespace {

void set_no_delay(NativeSocket socket) {
    const BOOL on = TRUE;
    (void)::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                       reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

std::error_code set_listener_address_options(NativeSocket listener) noexcept {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return {::WSAGetLastError(), std::system_category()};
    return {};
}

bool set_listener_connection_options(NativeSocket listener) noexcept {
    set_no_delay(listener);
    return false;
}

void set_connection_options(NativeSocket connection) noexcept { set_no_delay(connection); }

}  // namespace tarnwick::platform
