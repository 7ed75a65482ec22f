#include "base/proxy_header.hpp"

#include <algorithm>

namespace tarnwick {
namespace {

using Status = ProxyHeaderParse::Status;

constexpr std::string_view v1_signature = "PROXY ";
constexpr std::string_view v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t v2_fixed_size = 16;

ProxyHeaderParse need_more() { return {}; }

ProxyHeaderParse invalid(ProxyHeaderError error) {
    ProxyHeaderParse r;
    r.status = Status::invalid;
    r.error = error;
    return r;
}

ProxyHeaderParse complete(std::size_t length, std::optional<SocketAddress> source) {
    ProxyHeaderParse r;
    r.status = Status::complete;
    r.header.length = length;
    r.header.source = source;
    return r;
}

// True while `bytes` agree with the signature as far as both go.
bool starts_like(std::string_view bytes, std::string_view signature) {
    std::size_t n = std::min(bytes.size(), signature.size());
    return bytes.substr(0, n) == signature.substr(0, n);
}

// Splits off the text up to the next single space; false when there is none
// or the field is empty.
bool next_field(std::string_view& rest, std::string_view& field) {
    std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
}

// A port in decimal, 0 to 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Version 1: one text line,
//   "PROXY" SP ( "UNKNOWN" [ SP anything ] / ( "TCP4" / "TCP6" ) SP source
//   SP destination SP source-port SP destination-port ) CRLF
// of at most 107 bytes.
ProxyHeaderParse parse_v1(std::string_view bytes) {
    if (!starts_like(bytes, v1_signature)) return invalid(ProxyHeaderError::not_proxy);
    std::string_view window = bytes.substr(0, max_proxy_v1_size);
    std::size_t end = window.find("\r\n");
    if (end == std::string_view::npos) {
        // A line feed alone, or a carriage return followed by anything but
        // one, can never become the end of the line.
        std::size_t cr = window.find('\r');
        if (window.find('\n') != std::string_view::npos ||
            (cr != std::string_view::npos && cr + 1 < window.size()))
            return invalid(ProxyHeaderError::v1_malformed);
        if (window.size() >= max_proxy_v1_size) return invalid(ProxyHeaderError::v1_too_long);
        return need_more();
    }
    if (end < v1_signature.size()) return invalid(ProxyHeaderError::v1_malformed);
    std::string_view line = window.substr(v1_signature.size(), end - v1_signature.size());
    // A lone carriage return or line feed before the end is refused here as
    // it is while the line is still coming in, also where the rest of the
    // line is otherwise ignored.
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return invalid(ProxyHeaderError::v1_malformed);
    std::size_t length = end + 2;

    // The sender could not name the client; whatever follows is ignored.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return complete(length, std::nullopt);

    std::string_view rest = line;
    std::string_view family, source, destination, source_port;
    if (!next_field(rest, family) || !next_field(rest, source) || !next_field(rest, destination) ||
        !next_field(rest, source_port))
        return invalid(ProxyHeaderError::v1_malformed);
    std::string_view destination_port = rest;

    std::optional<SocketAddress> from, to;
    if (family == "TCP4") {
        from = parse_ipv4_address(source);
        to = parse_ipv4_address(destination);
    } else if (family == "TCP6") {
        from = parse_ipv6_address(source);
        to = parse_ipv6_address(destination);
    } else {
        return invalid(ProxyHeaderError::v1_malformed);
    }
    std::uint16_t ignored = 0;
    if (!from || !to || !parse_port(source_port, from->port) ||
        !parse_port(destination_port, ignored))
        return invalid(ProxyHeaderError::v1_malformed);
    return complete(length, from);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// Version 2: the 12-byte signature, a version and command byte, an address
// family and transport byte, a 16-bit length in network order, then that
// many bytes: the addresses of the family and optional extensions.
ProxyHeaderParse parse_v2(std::string_view bytes) {
    if (!starts_like(bytes, v2_signature)) return invalid(ProxyHeaderError::not_proxy);
    if (bytes.size() <= v2_signature.size()) return need_more();

    auto version_command = static_cast<unsigned char>(bytes[12]);
    if (version_command >> 4 != 0x2) return invalid(ProxyHeaderError::v2_unsupported);
    const unsigned command = version_command & 0xf;  // 0 LOCAL, 1 PROXY
    if (command > 1) return invalid(ProxyHeaderError::v2_unsupported);
    if (bytes.size() < 14) return need_more();

    // LOCAL (a connection the proxy made itself, such as a health check)
    // ignores the family; PROXY takes only the defined combinations:
    // unspecified, or TCP or UDP over IPv4, IPv6 or a Unix socket.
    auto family = static_cast<unsigned char>(bytes[13]);
    std::size_t needed = 0;
    if (command == 1) {
        switch (family) {
            case 0x00: needed = 0; break;
            case 0x11:
            case 0x12: needed = 12; break;
            case 0x21:
            case 0x22: needed = 36; break;
            case 0x31:
            case 0x32: needed = 216; break;
            default: return invalid(ProxyHeaderError::v2_unsupported);
        }
    }
    if (bytes.size() < v2_fixed_size) return need_more();

    std::size_t length = v2_fixed_size + read_u16(bytes, 14);
    if (length > max_proxy_v2_size) return invalid(ProxyHeaderError::v2_too_long);
    if (length - v2_fixed_size < needed) return invalid(ProxyHeaderError::v2_too_short);
    if (bytes.size() < length) return need_more();

    if (command == 0 || family == 0x00) return complete(length, std::nullopt);
    SocketAddress source;
    std::string_view addresses = bytes.substr(v2_fixed_size);
    switch (family >> 4) {
        case 0x1:
            std::copy_n(addresses.data(), 4, source.bytes.begin());
            source.port = read_u16(addresses, 8);
            break;
        case 0x2:
            source.is_v6 = true;
            std::copy_n(addresses.data(), 16, source.bytes.begin());
            source.port = read_u16(addresses, 32);
            break;
        default: source.is_unix = true; break;
    }
    return complete(length, source);
}

}  // namespace

ProxyHeaderParse parse_proxy_header(std::string_view bytes) {
    if (bytes.empty()) return need_more();
    if (bytes[0] == v1_signature[0]) return parse_v1(bytes);
    if (bytes[0] == v2_signature[0]) return parse_v2(bytes);
    return invalid(ProxyHeaderError::not_proxy);
}

std::string_view describe(ProxyHeaderError error) {
    switch (error) {
        case ProxyHeaderError::not_proxy: return "not a PROXY protocol header";
        case ProxyHeaderError::v1_malformed: return "malformed version 1 header";
        case ProxyHeaderError::v1_too_long: return "version 1 header longer than 107 bytes";
        case ProxyHeaderError::v2_unsupported:
            return "version 2 header with an unknown version, command or address family";
        case ProxyHeaderError::v2_too_short: return "version 2 header too short for its addresses";
        case ProxyHeaderError::v2_too_long:
            static_assert(max_proxy_v2_size == 1040);
            return "version 2 header longer than 1040 bytes";
    }
    return "invalid header";
}

}  // namespace tarnwick
