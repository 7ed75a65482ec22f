// The options of a listening socket, which differ in name and in meaning
// between systems.
#pragma once

#include <system_error>

#include "platform/native.hpp"

namespace tarnwick::platform {

/// Sets what a TCP listener needs before bind(2): a restarted server may
/// bind its address while connections of the previous one linger, and no
/// other socket may ever share the address with it. On Linux that is
/// SO_REUSEADDR, which lets no two listeners share an address. On Windows
/// it is SO_EXCLUSIVEADDRUSE, without which a program that sets
/// SO_REUSEADDR there could bind the same address and take over its
/// connections; Windows binds a port with lingering connections anyway.
std::error_code set_listener_address_options(NativeSocket listener) noexcept;

/// Sets, on a listener after listen(2), the options that its accepted
/// connections take over, or that they are given one by one where they do
/// not: answers leave in whole writes, so none is held back for more bytes
/// to gather (TCP_NODELAY); and on Linux each read says whether anything
/// follows the bytes read (TCP_INQ). True when the listener took that last
/// one (a TCP listener on Linux). A listener that refuses an option (a Unix
/// socket) is left as it is.
bool set_listener_connection_options(NativeSocket listener) noexcept;

/// Sets on an accepted connection what it did not take over from its
/// listener (on Windows, TCP_NODELAY); nothing on Linux.
void set_connection_options(NativeSocket connection) noexcept;

}  // namespace tarnwick::platform
