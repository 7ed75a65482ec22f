#include "base/socket_address.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_sockets.hpp"

namespace tarnwick {
namespace {

struct AcceptedCase {
    const char* name;
    const char* input;
    const char* text;  // to_text of the parsed address
    const char* ip;    // ip_to_text of the parsed address
};

const AcceptedCase accepted_cases[] = {
    {"ipv4", "192.168.1.20:8080", "192.168.1.20:8080", "192.168.1.20"},
    {"ipv4_port_leading_zero", "127.0.0.1:08080", "127.0.0.1:8080", "127.0.0.1"},
    {"ipv4_port_many_leading_zeros", "127.0.0.1:0000000000080", "127.0.0.1:80", "127.0.0.1"},
    {"ipv4_port_zero", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
    {"ipv4_extremes", "255.255.255.255:65535", "255.255.255.255:65535", "255.255.255.255"},
    {"ipv4_all_zero", "0.0.0.0:1", "0.0.0.0:1", "0.0.0.0"},
    {"ipv4_inner_zeros", "10.100.205.9:1", "10.100.205.9:1", "10.100.205.9"},
    {"ipv6_full_loopback", "[0:0:0:0:0:0:0:1]:8080", "[::1]:8080", "::1"},
    {"ipv6_unspecified", "[::]:0", "[::]:0", "::"},
    {"ipv6_mapped", "[::ffff:7f00:1]:80", "[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1"},
    {"ipv6_mapped_dotted", "[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1"},
    {"ipv6_mapped_zero", "[::ffff:0:0]:1", "[::ffff:0.0.0.0]:1", "::ffff:0.0.0.0"},
    {"ipv6_longest_run_wins", "[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1", "1:0:0:2::3"},
    {"ipv6_tie_first_run", "[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1", "1::2:0:0:3:4"},
    {"ipv6_single_zero_kept", "[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1", "1:0:2:3:4:5:6:7"},
    {"ipv6_run_at_end", "[1:2:0:0:0:0:0:0]:1", "[1:2::]:1", "1:2::"},
    {"ipv6_run_at_start", "[0:0:0:5:6:7:8:9]:1", "[::5:6:7:8:9]:1", "::5:6:7:8:9"},
    {"ipv6_gap_of_one_group", "[1:2:3::5:6:7:8]:1", "[1:2:3:0:5:6:7:8]:1", "1:2:3:0:5:6:7:8"},
    {"ipv6_leading_zeros_dropped", "[0001:00a0:0b00:c000::]:1", "[1:a0:b00:c000::]:1",
     "1:a0:b00:c000::"},
    {"ipv6_upper_case", "[FE80::ABCD:Ef01]:443", "[fe80::abcd:ef01]:443", "fe80::abcd:ef01"},
    {"ipv6_scope", "[fe80::1%2]:80", "[fe80::1%2]:80", "fe80::1"},
    {"ipv6_scope_zero_hidden", "[fe80::1%0]:80", "[fe80::1]:80", "fe80::1"},
    {"ipv6_scope_max", "[fe80::1%4294967295]:80", "[fe80::1%4294967295]:80", "fe80::1"},
    {"ipv6_scope_leading_zero", "[fe80::1%007]:80", "[fe80::1%7]:80", "fe80::1"},
    {"ipv6_compatible_dotted", "[::1.2.3.4]:1", "[::102:304]:1", "::102:304"},
    {"ipv6_dotted_after_gap", "[1::2:3.4.5.6]:1", "[1::2:304:506]:1", "1::2:304:506"},
    {"ipv6_dotted_no_gap", "[1:2:3:4:5:6:7.8.9.10]:1", "[1:2:3:4:5:6:708:90a]:1",
     "1:2:3:4:5:6:708:90a"},
};

class AcceptedAddress : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedAddress, ParsesToCanonicalText) {
    const AcceptedCase& c = GetParam();
    auto parsed = parse_socket_address(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(to_text(*parsed), c.text);
    EXPECT_EQ(ip_to_text(*parsed), c.ip);
}

TEST_P(AcceptedAddress, CanonicalTextParsesToSameAddress) {
    const AcceptedCase& c = GetParam();
    auto parsed = parse_socket_address(c.input);
    ASSERT_TRUE(parsed.has_value());
    auto again = parse_socket_address(to_text(*parsed));
    ASSERT_TRUE(again.has_value()) << to_text(*parsed);
    EXPECT_EQ(again->is_v6, parsed->is_v6);
    EXPECT_EQ(again->bytes, parsed->bytes);
    EXPECT_EQ(again->port, parsed->port);
    EXPECT_EQ(again->scope_id, parsed->scope_id);
}

TEST_P(AcceptedAddress, SurvivesSockaddrRoundTrip) {
    const AcceptedCase& c = GetParam();
    auto parsed = parse_socket_address(c.input);
    ASSERT_TRUE(parsed.has_value());
    sockaddr_storage storage;
    socklen_t length = to_sockaddr(*parsed, storage);
    EXPECT_EQ(length, parsed->is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    SocketAddress back = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
    EXPECT_EQ(back.is_v6, parsed->is_v6);
    EXPECT_EQ(back.bytes, parsed->bytes);
    EXPECT_EQ(back.port, parsed->port);
    EXPECT_EQ(back.scope_id, parsed->scope_id);
    EXPECT_EQ(to_text(back), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedAddress, testing::ValuesIn(accepted_cases),
                         [](const auto& row) { return std::string(row.param.name); });

struct RefusedCase {
    const char* name;
    const char* input;
};

const RefusedCase refused_cases[] = {
    {"empty", ""},
    {"host_name", "localhost:8080"},
    {"ipv4_no_port", "127.0.0.1"},
    {"ipv4_leading_zero", "127.0.0.01:8080"},
    {"ipv4_leading_zero_first", "01.0.0.1:80"},
    {"ipv4_double_zero", "00.0.0.1:80"},
    {"space_before", " 127.0.0.1:8080"},
    {"space_after", "127.0.0.1:8080 "},
    {"ipv4_octet_256", "256.0.0.1:1"},
    {"ipv4_four_digit_octet", "0001.0.0.1:1"},
    {"ipv4_three_parts", "1.2.3:1"},
    {"ipv4_five_parts", "1.2.3.4.5:1"},
    {"ipv4_empty_part", "1..3.4:1"},
    {"ipv4_trailing_dot", "1.2.3.4.:1"},
    {"ipv4_sign", "+1.2.3.4:1"},
    {"ipv4_hex", "0x7f.0.0.1:1"},
    {"ipv4_in_brackets", "[127.0.0.1]:80"},
    {"port_65536", "127.0.0.1:65536"},
    {"port_huge", "127.0.0.1:99999999999999999999999"},
    {"port_empty", "127.0.0.1:"},
    {"port_sign", "127.0.0.1:+80"},
    {"port_trailing_letter", "127.0.0.1:80a"},
    {"port_two", "127.0.0.1:80:81"},
    {"ipv6_no_port", "[::1]"},
    {"ipv6_port_empty", "[::1]:"},
    {"ipv6_no_colon_before_port", "[::1]80"},
    {"ipv6_no_brackets", "::1:80"},
    {"ipv6_unclosed", "[::1:80"},
    {"ipv6_empty", "[]:80"},
    {"ipv6_two_gaps", "[1::2::3]:1"},
    {"ipv6_triple_colon", "[1:::2]:1"},
    {"ipv6_nine_groups", "[1:2:3:4:5:6:7:8:9]:1"},
    {"ipv6_seven_groups", "[1:2:3:4:5:6:7]:1"},
    {"ipv6_eight_groups_and_gap", "[1:2:3:4::5:6:7:8]:1"},
    {"ipv6_five_digit_group", "[12345::]:1"},
    {"ipv6_non_hex", "[::g]:1"},
    {"ipv6_leading_single_colon", "[:1:2:3:4:5:6:7:8]:1"},
    {"ipv6_trailing_single_colon", "[1:2:3:4:5:6:7:8:]:1"},
    {"ipv6_dotted_before_gap", "[1.2.3.4::]:1"},
    {"ipv6_dotted_in_middle", "[1:2:3:4:5:1.2.3.4:8]:1"},
    {"ipv6_dotted_too_many_groups", "[1:2:3:4:5:6:7:1.2.3.4]:1"},
    {"ipv6_dotted_bad_ipv4", "[::1.2.3.04]:1"},
    {"ipv6_dotted_short", "[::1.2.3]:1"},
    {"ipv6_scope_overflow", "[::1%4294967296]:1"},
    {"ipv6_scope_empty", "[::1%]:1"},
    {"ipv6_scope_name", "[::1%x]:1"},
    {"ipv6_scope_interface_name", "[fe80::1%eth0]:1"},
    {"ipv6_two_scopes", "[::1%1%2]:1"},
    {"ipv6_space_inside", "[ ::1]:1"},
    {"ipv6_trailing_text", "[::1]:1x"},
    {"ipv6_double_bracket", "[::1]]:1"},
};

class RefusedAddress : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAddress, IsRefusedWithSyntaxError) {
    auto parsed = parse_socket_address(GetParam().input);
    ASSERT_FALSE(parsed.has_value()) << to_text(*parsed);
    EXPECT_EQ(parsed.error(), "invalid socket address syntax");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedAddress, testing::ValuesIn(refused_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SocketAddress, SockaddrCarriesNetworkByteOrderAndScope) {
    auto parsed = parse_socket_address("[fe80::1%3]:8080");
    ASSERT_TRUE(parsed.has_value());
    sockaddr_storage storage;
    ASSERT_EQ(to_sockaddr(*parsed, storage), sizeof(sockaddr_in6));
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof v6);
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    EXPECT_EQ(v6.sin6_port, htons(8080));
    EXPECT_EQ(v6.sin6_flowinfo, 0u);
    EXPECT_EQ(v6.sin6_scope_id, 3u);
    EXPECT_EQ(v6.sin6_addr.s6_addr[0], 0xfe);
    EXPECT_EQ(v6.sin6_addr.s6_addr[1], 0x80);
    EXPECT_EQ(v6.sin6_addr.s6_addr[15], 0x01);

    auto v4parsed = parse_socket_address("10.1.2.3:443");
    ASSERT_TRUE(v4parsed.has_value());
    ASSERT_EQ(to_sockaddr(*v4parsed, storage), sizeof(sockaddr_in));
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof v4);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(v4.sin_port, htons(443));
    EXPECT_EQ(v4.sin_addr.s_addr, htonl(0x0a010203));
}

// Addresses as accept() hands them over: the connection layer logs a client
// with ip_to_text of what from_sockaddr made of the peer address.
TEST(SocketAddress, ClientAddressFromSockaddr) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(50000);
    v6.sin6_addr = in6addr_loopback;
    SocketAddress loopback6 = from_sockaddr(reinterpret_cast<const sockaddr*>(&v6));
    EXPECT_EQ(ip_to_text(loopback6), "::1");
    EXPECT_EQ(to_text(loopback6), "[::1]:50000");

    // A v4 client on a dual-stack listener arrives as an IPv4-mapped address.
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr), 1);
    EXPECT_EQ(ip_to_text(from_sockaddr(reinterpret_cast<const sockaddr*>(&v6))),
              "::ffff:127.0.0.1");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(1234);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress loopback4 = from_sockaddr(reinterpret_cast<const sockaddr*>(&v4));
    EXPECT_FALSE(loopback4.is_v6);
    EXPECT_EQ(ip_to_text(loopback4), "127.0.0.1");
    EXPECT_EQ(to_text(loopback4), "127.0.0.1:1234");
}

// A client on a Unix socket has no IP address: accept() gives only the
// family, and the console names it by one fixed text.
TEST(SocketAddress, UnixClientHasTheFixedText) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    SocketAddress client = from_sockaddr(reinterpret_cast<const sockaddr*>(&un));
    EXPECT_TRUE(client.is_unix);
    EXPECT_EQ(client_text(client), "unix");
    EXPECT_EQ(client_text(*parse_socket_address("[::1]:80")), "::1");
    EXPECT_EQ(client_text(*parse_socket_address("10.0.0.1:80")), "10.0.0.1");
}

struct ListenCase {
    const char* input;
    const char* shown;  // listen_text, or the start of the error
    bool accepted;
};

TEST(ListenAddress, ParsesIpAndUnixForms) {
    const std::string longest = "/" + std::string(106, 'a');
    const ListenCase cases[] = {
        {"127.0.0.1:08080", "http://127.0.0.1:8080", true},
        {"[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080", true},
        {"unix:/run/tarnwick/http.sock", "unix:/run/tarnwick/http.sock", true},
        {"unix:/", "unix:/", true},
        {"unix:/a b/\xc3\xa9//x", "unix:/a b/\xc3\xa9//x", true},
        {"unix:run/http.sock", "the path of a Unix socket must be absolute", false},
        {"unix:", "the path of a Unix socket must be absolute", false},
        {"unix: /x", "the path of a Unix socket must be absolute", false},
        {"UNIX:/x", "invalid socket address syntax", false},
        {"unix:@abstract", "the path of a Unix socket must be absolute", false},
        {"localhost:8080", "invalid socket address syntax", false},
    };
    for (const ListenCase& c : cases) {
        auto parsed = parse_listen_address(c.input);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.input;
        EXPECT_EQ(c.accepted ? listen_text(*parsed) : parsed.error(), c.shown) << c.input;
    }
    // sun_path holds 108 bytes with the terminating NUL.
    ASSERT_TRUE(parse_listen_address("unix:" + longest).has_value());
    auto too_long = parse_listen_address("unix:" + longest + "a");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), "the path of a Unix socket must be at most 107 bytes long");
    auto with_nul = parse_listen_address(std::string("unix:/a\0b", 9));
    ASSERT_FALSE(with_nul.has_value());
    EXPECT_EQ(with_nul.error(), "the path of a Unix socket must not hold a NUL byte");
}

// A listener's address as getsockname() reports it, which is how a socket
// passed by the service manager is named.
TEST(ListenAddress, FromSockaddrRoundTrips) {
    const std::string longest = "/" + std::string(106, 'b');
    for (const std::string& path : {std::string("/run/tarnwick/http.sock"), longest}) {
        sockaddr_storage storage{};
        socklen_t length = to_sockaddr(UnixPath{path}, storage);
        EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + path.size() + 1);
        auto back =
            listen_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(listen_text(*back), "unix:" + path);
    }
    // Abstract names and unnamed sockets, which a service manager can pass.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, "\0name", 5);
    auto abstract = listen_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&un),
                                                 offsetof(sockaddr_un, sun_path) + 5);
    ASSERT_TRUE(abstract.has_value());
    EXPECT_EQ(listen_text(*abstract), "unix:@name");
    auto unnamed =
        listen_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un.sun_family);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(listen_text(*unnamed), "unix:");

    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(*parse_socket_address("[fe80::1%3]:8443"), storage);
    auto ip = listen_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(listen_text(*ip), "http://[fe80::1%3]:8443");

    sockaddr other{};
    other.sa_family = AF_APPLETALK;
    EXPECT_FALSE(listen_address_from_sockaddr(&other, sizeof other).has_value());
}

// Every byte value in every position, with neighbours of every width, as
// the system writes them.
TEST(SocketAddress, DottedTextMatchesSystemFormatterForEveryByte) {
    for (unsigned value = 0; value < 256; ++value) {
        SocketAddress address;
        address.bytes[0] = static_cast<std::uint8_t>(value);
        address.bytes[1] = static_cast<std::uint8_t>(255 - value);
        address.bytes[2] = static_cast<std::uint8_t>(value % 10);
        address.bytes[3] = static_cast<std::uint8_t>(value * 7);
        char expected[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, address.bytes.data(), expected, sizeof expected), nullptr);
        EXPECT_EQ(ip_to_text(address), expected) << "value " << value;
        EXPECT_EQ(to_text(address), std::string(expected) + ":0") << "value " << value;
    }
}

// Compares the compressed form against the system's formatter for every
// pattern of zero and non-zero groups, where run selection can go wrong.
TEST(SocketAddress, CompressionMatchesSystemFormatterForAllZeroPatterns) {
    for (unsigned mask = 0; mask < 256; ++mask) {
        SocketAddress address;
        address.is_v6 = true;
        for (unsigned group = 0; group < 8; ++group) {
            if (mask & (1u << group)) {
                address.bytes[2 * group] = 0x0a;
                address.bytes[2 * group + 1] = static_cast<std::uint8_t>(group + 1);
            }
        }
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, address.bytes.data(), expected, sizeof expected), nullptr);
        std::string text = ip_to_text(address);
        // glibc also writes IPv4-compatible forms (::a.b.c.d) in dotted form;
        // only the mapped prefix is written that way here.
        if (std::string_view(expected).find('.') != std::string_view::npos) continue;
        EXPECT_EQ(text, expected) << "mask " << mask;
    }
}

}  // namespace
}  // namespace tarnwick
