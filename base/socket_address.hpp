// Literal socket addresses: the listen address grammar and the standard text
// forms of IP and socket addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "platform/system_sockets.hpp"

namespace tarnwick {

/// An IPv4 or IPv6 address with its port, or a client on a Unix domain
/// socket, which has neither.
struct SocketAddress {
    bool is_v6 = false;
    bool is_unix = false;                  ///< a Unix domain socket peer; the rest unused
    std::array<std::uint8_t, 16> bytes{};  ///< IPv4 uses the first 4
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  ///< IPv6 only; 0 when none
};

/// The path of a Unix domain socket. A path that starts with a NUL byte is
/// in the abstract namespace; an empty one is an unnamed socket.
struct UnixPath {
    std::string path;
};

/// What a listener is bound to.
using ListenAddress = std::variant<SocketAddress, UnixPath>;

/// How console lines name a client on a Unix domain socket, where an IP
/// address stands for any other client.
inline constexpr std::string_view unix_client_text = "unix";

/// Parses "a.b.c.d:port" or "[ipv6%scope]:port" exactly (no name lookup,
/// nothing before or after). The error names what failed.
Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

/// A bare IPv4 address in dotted decimal (no leading zeros), port 0.
std::optional<SocketAddress> parse_ipv4_address(std::string_view text);

/// A bare IPv6 address in RFC 4291 text form, without brackets or scope,
/// port 0.
std::optional<SocketAddress> parse_ipv6_address(std::string_view text);

/// Parses a listen address: the IP forms of parse_socket_address, or "unix:"
/// followed by an absolute path that fits a Unix socket address (no NUL
/// byte, at most 107 bytes).
Result<ListenAddress, std::string> parse_listen_address(std::string_view text);

/// How the "Listening on" line names a listener: "http://" and to_text for
/// an IP address, "unix:" and the path for a Unix socket ("unix:@name" for an
/// abstract one).
std::string listen_text(const ListenAddress& address);

/// The client's name in console lines: ip_to_text, or unix_client_text.
std::string client_text(const SocketAddress& address);

/// The IP address alone: dotted decimal, or compressed lower-case IPv6 with
/// "::ffff:a.b.c.d" for IPv4-mapped addresses.
std::string ip_to_text(const SocketAddress& address);

/// The IP address and port: "a.b.c.d:port" or "[ipv6%scope]:port" (scope
/// only when not 0).
std::string to_text(const SocketAddress& address);

/// Conversions to and from the system's socket address structures.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
socklen_t to_sockaddr(const UnixPath& address, sockaddr_storage& out);
SocketAddress from_sockaddr(const sockaddr* sa);

/// The address a socket is bound to, as getsockname(2) gives it; nothing for
/// a family other than IPv4, IPv6 and Unix.
std::optional<ListenAddress> listen_address_from_sockaddr(const sockaddr* sa, socklen_t length);

}  // namespace tarnwick
