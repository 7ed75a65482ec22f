#include "base/socket_address.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/text.hpp"

namespace tarnwick {

namespace {

// One fixed text: the caller reports it as the failed parse of the listen
// address, and the grammar is small enough that the position adds little.
constexpr std::string_view syntax_error = "invalid socket address syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one, value at most `max`; leading zeros are
// allowed (ports and scope identifiers).
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return false;  // also keeps the sum from overflowing
    }
    out = value;
    return true;
}

// Dotted quad: exactly four numbers of one to three digits, 0 to 255, with no
// leading zero except the single digit "0" (so "01" is never read as octal).
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        std::size_t end = 0;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end == 0 || end > 3) return false;
        if (end > 1 && text[0] == '0') return false;
        unsigned value = 0;
        for (std::size_t i = 0; i < end; ++i) value = value * 10 + unsigned(text[i] - '0');
        if (value > 255) return false;
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(end);
        if (part < 3) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// Parses a ":"-separated list of groups (no "::" inside) into 16-bit values.
// `may_end_dotted` allows the last group to be a dotted IPv4 address, which
// then fills two groups. Returns false on any malformed group or when more
// than `limit` groups are written.
bool parse_groups(std::string_view text, bool may_end_dotted, std::uint16_t* groups,
                  std::size_t limit, std::size_t& count) {
    count = 0;
    if (text.empty()) return true;
    for (;;) {
        std::size_t end = text.find(':');
        std::string_view group = text.substr(0, end);
        bool last = end == std::string_view::npos;
        if (last && may_end_dotted && group.find('.') != std::string_view::npos) {
            std::uint8_t quad[4];
            if (count + 2 > limit || !parse_ipv4(group, quad)) return false;
            groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
            return true;
        }
        if (group.empty() || group.size() > 4 || count + 1 > limit) return false;
        unsigned value = 0;
        for (char c : group) {
            int digit = hex_value(c);
            if (digit < 0) return false;
            value = value << 4 | unsigned(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (last) return true;
        text.remove_prefix(end + 1);
    }
}

// RFC 4291 section 2.2 text form: eight groups, or fewer around a single "::"
// standing for one or more zero groups; a dotted IPv4 tail may fill the last
// two groups, but only at the very end, never before a "::".
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
    std::uint16_t head[8];
    std::uint16_t tail[8];
    std::size_t head_count = 0;
    std::size_t tail_count = 0;
    std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(text, true, head, 8, head_count) || head_count != 8) return false;
    } else {
        std::string_view before = text.substr(0, gap);
        std::string_view after = text.substr(gap + 2);
        // A second "::" (or ":::") leaves an empty group in `after`, which
        // parse_groups refuses.
        if (!parse_groups(before, false, head, 7, head_count)) return false;
        if (!parse_groups(after, true, tail, 7 - head_count, tail_count)) return false;
    }
    std::uint16_t groups[8] = {};
    for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
    for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return true;
}

void append_decimal(std::string& out, std::uint32_t value) {
    // Written backwards from the end, then appended in one piece.
    char digits[10];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(first, digits + sizeof digits);
}

// The decimal text of every byte value, in four bytes: up to three digits,
// then their count.
constexpr std::array<std::array<char, 4>, 256> make_byte_texts() {
    std::array<std::array<char, 4>, 256> texts{};
    for (unsigned value = 0; value < 256; ++value) {
        std::array<char, 4>& t = texts[value];
        std::size_t n = 0;
        if (value >= 100) t[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) t[n++] = static_cast<char>('0' + value / 10 % 10);
        t[n++] = static_cast<char>('0' + value % 10);
        t[3] = static_cast<char>(n);
    }
    return texts;
}
constexpr std::array<std::array<char, 4>, 256> byte_texts = make_byte_texts();

// At most 15 characters, written into `out`, which has room for 16; returns
// their end. It runs for every request, so each byte's text is looked up,
// not worked out: it is copied as three characters and the end moved by its
// count, and the room behind the text takes what spills over.
char* put_dotted(char* out, const std::uint8_t* quad) {
    for (int i = 0; i < 4; ++i) {
        const std::array<char, 4>& t = byte_texts[quad[i]];
        std::memcpy(out, t.data(), 3);
        out += t[3];
        *out++ = '.';
    }
    return out - 1;
}

void append_dotted(std::string& out, const std::uint8_t* quad) {
    char text[16];
    out.append(text, put_dotted(text, quad));
}

void append_hex_group(std::string& out, std::uint16_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xf;
        if (digit != 0 || started || shift == 0) {
            out += digits[digit];
            started = true;
        }
    }
}

// RFC 5952 section 4: lower case, no leading zeros, the longest run of two or
// more zero groups shortened to "::" (the first one on a tie), and the
// IPv4-mapped prefix ::ffff:0:0/96 followed by a dotted quad.
void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), mapped_prefix, sizeof mapped_prefix) == 0) {
        out += "::ffff:";
        append_dotted(out, bytes.data() + 12);
        return;
    }
    std::uint16_t groups[8];
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    int best_start = -1;
    int best_length = 1;  // a run must be longer than this to be shortened
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0) ++i;
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }

    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (i > 0 && i != best_start + best_length) out += ':';
        append_hex_group(out, groups[i]);
    }
}

}  // namespace

Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view port_text;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return unexpected(std::string(syntax_error));
        std::string_view inside = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest[0] != ':') return unexpected(std::string(syntax_error));
        port_text = rest.substr(1);

        std::size_t percent = inside.find('%');
        if (percent != std::string_view::npos) {
            std::uint64_t scope = 0;
            if (!parse_decimal(inside.substr(percent + 1), 0xffffffffu, scope))
                return unexpected(std::string(syntax_error));
            address.scope_id = static_cast<std::uint32_t>(scope);
            inside = inside.substr(0, percent);
        }
        if (!parse_ipv6(inside, address.bytes.data())) return unexpected(std::string(syntax_error));
        address.is_v6 = true;
    } else {
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return unexpected(std::string(syntax_error));
        if (!parse_ipv4(text.substr(0, colon), address.bytes.data()))
            return unexpected(std::string(syntax_error));
        port_text = text.substr(colon + 1);
    }
    std::uint64_t port = 0;
    if (!parse_decimal(port_text, 65535, port)) return unexpected(std::string(syntax_error));
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

std::optional<SocketAddress> parse_ipv4_address(std::string_view text) {
    SocketAddress address;
    if (!parse_ipv4(text, address.bytes.data())) return std::nullopt;
    return address;
}

std::optional<SocketAddress> parse_ipv6_address(std::string_view text) {
    SocketAddress address;
    if (!parse_ipv6(text, address.bytes.data())) return std::nullopt;
    address.is_v6 = true;
    return address;
}

Result<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    constexpr std::string_view unix_prefix = "unix:";
    if (!text.starts_with(unix_prefix)) {
        auto ip = parse_socket_address(text);
        if (!ip) return unexpected(std::move(ip.error()));
        return ListenAddress(*ip);
    }
    std::string_view path = text.substr(unix_prefix.size());
    if (path.empty() || path[0] != '/')
        return unexpected(std::string("the path of a Unix socket must be absolute"));
    if (path.find('\0') != std::string_view::npos)
        return unexpected(std::string("the path of a Unix socket must not hold a NUL byte"));
    // sun_path keeps a terminating NUL: the kernel reads the path up to it.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return unexpected("the path of a Unix socket must be at most " +
                          std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes long");
    return ListenAddress(UnixPath{std::string(path)});
}

std::string listen_text(const ListenAddress& address) {
    if (const auto* ip = std::get_if<SocketAddress>(&address)) return "http://" + to_text(*ip);
    const std::string& path = std::get<UnixPath>(address).path;
    if (!path.empty() && path[0] == '\0') return "unix:@" + path.substr(1);
    return "unix:" + path;
}

std::string client_text(const SocketAddress& address) {
    if (address.is_unix) return std::string(unix_client_text);
    return ip_to_text(address);
}

std::string ip_to_text(const SocketAddress& address) {
    // A dotted address fits the string's own storage; only IPv6 text needs
    // more.
    if (!address.is_v6) {
        char text[16];
        return std::string(text, put_dotted(text, address.bytes.data()));
    }
    std::string out;
    out.reserve(46);
    append_ipv6(out, address.bytes);
    return out;
}

std::string to_text(const SocketAddress& address) {
    std::string out;
    out.reserve(64);
    if (address.is_v6) {
        out += '[';
        append_ipv6(out, address.bytes);
        if (address.scope_id != 0) {
            out += '%';
            append_decimal(out, address.scope_id);
        }
        out += ']';
    } else {
        append_dotted(out, address.bytes.data());
    }
    out += ':';
    append_decimal(out, address.port);
    return out;
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.is_v6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        v6.sin6_flowinfo = 0;
        std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
        v6.sin6_scope_id = address.scope_id;
        std::memcpy(&out, &v6, sizeof v6);
        return sizeof v6;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
    std::memcpy(&out, &v4, sizeof v4);
    return sizeof v4;
}

socklen_t to_sockaddr(const UnixPath& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::size_t length = std::min(address.path.size(), sizeof un.sun_path - 1);
    std::memcpy(un.sun_path, address.path.data(), length);
    std::memcpy(&out, &un, sizeof un);
    // An abstract name is exactly as long as given; a path ends at its NUL.
    std::size_t used = address.path.starts_with('\0') ? length : length + 1;
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
}

std::optional<ListenAddress> listen_address_from_sockaddr(const sockaddr* sa, socklen_t length) {
    if (sa == nullptr || length < static_cast<socklen_t>(sizeof sa->sa_family)) return std::nullopt;
    if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)
        return ListenAddress(from_sockaddr(sa));
    if (sa->sa_family != AF_UNIX) return std::nullopt;
    sockaddr_un un{};
    // Not negative: at least the family's size, as checked above.
    const std::size_t given = std::min(static_cast<std::size_t>(length), sizeof un);
    std::memcpy(&un, sa, given);
    std::size_t size = given - offsetof(sockaddr_un, sun_path);
    std::string_view path(un.sun_path, size);
    // A path ends at its first NUL; an abstract name starts with one and
    // fills the length it was given.
    if (!path.empty() && path[0] != '\0') path = path.substr(0, path.find('\0'));
    return ListenAddress(UnixPath{std::string(path)});
}

SocketAddress from_sockaddr(const sockaddr* sa) {
    SocketAddress address;
    if (sa == nullptr) return address;
    if (sa->sa_family == AF_UNIX) {
        address.is_unix = true;
        return address;
    }
    // Copy out instead of casting: the caller's buffer need not be aligned
    // for the larger structure.
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, sa, sizeof v6);
        address.is_v6 = true;
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.port = ntohs(v6.sin6_port);
        address.scope_id = v6.sin6_scope_id;
    } else if (sa->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, sa, sizeof v4);
        std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
        address.port = ntohs(v4.sin_port);
    }
    return address;
}

}  // namespace tarnwick
