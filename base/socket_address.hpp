// Literal socket addresses: the listen address grammar and the standard text
// forms of IP and socket addresses.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick {

/// An IPv4 or IPv6 address with its port.
struct SocketAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  ///< IPv4 uses the first 4
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;            ///< IPv6 only; 0 when none
};

/// Parses "a.b.c.d:port" or "[ipv6%scope]:port" exactly (no name lookup,
/// nothing before or after). The error names what failed.
Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

/// The IP address alone: dotted decimal, or compressed lower-case IPv6 with
/// "::ffff:a.b.c.d" for IPv4-mapped addresses.
std::string ip_to_text(const SocketAddress& address);

/// The IP address and port: "a.b.c.d:port" or "[ipv6%scope]:port" (scope
/// only when not 0).
std::string to_text(const SocketAddress& address);

/// Conversions to and from the system's socket address structures.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
SocketAddress from_sockaddr(const sockaddr* sa);

}  // namespace tarnwick
