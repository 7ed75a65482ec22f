// The PROXY protocol header (versions 1 and 2) that a proxy sends before the
// client's own bytes, naming the client it speaks for. Sans-I/O: the caller
// reads, this only looks at the bytes received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/socket_address.hpp"

namespace tarnwick {

/// The longest version 1 header, "\r\n" included (fixed by the protocol).
inline constexpr std::size_t max_proxy_v1_size = 107;
/// The longest version 2 header taken: its 16 fixed bytes and up to 1024 of
/// addresses and extensions (a Unix address pair alone takes 216; proxies
/// add a few short extensions), well below the 64 KiB the length field allows.
inline constexpr std::size_t max_proxy_v2_size = 16 + 1024;
/// Enough room to read any header that can be taken.
inline constexpr std::size_t max_proxy_header_size = max_proxy_v2_size;

/// Why a header is refused.
enum class ProxyHeaderError : std::uint8_t {
    not_proxy,       ///< the bytes start neither version's signature
    v1_malformed,    ///< a version 1 line outside its grammar
    v1_too_long,     ///< no "\r\n" within max_proxy_v1_size bytes
    v2_unsupported,  ///< a version, command or address family byte not in the protocol
    v2_too_short,    ///< the address block is shorter than its family needs
    v2_too_long,     ///< longer than max_proxy_v2_size
};

/// A complete, valid header.
struct ProxyHeader {
    std::size_t length = 0;  ///< bytes of the header; the client's bytes follow
    /// The client the proxy speaks for; nothing when the header says to keep
    /// the connection's own peer (LOCAL, UNKNOWN, an unspecified family).
    std::optional<SocketAddress> source;
};

/// What the bytes received so far make of a header.
struct ProxyHeaderParse {
    enum class Status : std::uint8_t { complete, need_more, invalid };
    Status status = Status::need_more;
    ProxyHeader header;                                    ///< when complete
    ProxyHeaderError error = ProxyHeaderError::not_proxy;  ///< when invalid
};

/// Looks at the first bytes of a connection. "need_more" only while the
/// bytes could still begin a valid header that fits max_proxy_header_size;
/// the result never depends on bytes after the header.
ProxyHeaderParse parse_proxy_header(std::string_view bytes);

/// A few words on the error, for the console.
std::string_view describe(ProxyHeaderError error);

}  // namespace tarnwick
