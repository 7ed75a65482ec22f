#include "base/proxy_header.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::string_literals;
using Status = ProxyHeaderParse::Status;

const std::string v2_signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version/command, family, the length of
// `rest`, then `rest` (addresses and extensions).
std::string v2(std::uint8_t version_command, std::uint8_t family, const std::string& rest) {
    std::string out = v2_signature;
    out += static_cast<char>(version_command);
    out += static_cast<char>(family);
    out += static_cast<char>(rest.size() >> 8);
    out += static_cast<char>(rest.size() & 0xff);
    return out + rest;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string source_text(const ProxyHeader& header) {
    if (!header.source) return "(peer)";
    if (header.source->is_unix) return client_text(*header.source);
    return to_text(*header.source);
}

struct ValidCase {
    const char* name;
    std::string header;
    std::string source;  // to_text of the source, "unix", or "(peer)" for none
};

const std::vector<ValidCase>& valid_cases() {
    static const std::vector<ValidCase> cases = {
        // Version 1, as Tor writes it for a circuit: the low 32 bits of the
        // source address are the circuit id.
        {"v1_tor_circuit", "PROXY TCP6 fc00:dead:beef:4dad::a:b ::1 65535 42\r\n",
         "[fc00:dead:beef:4dad::a:b]:65535"},
        {"v1_tcp4", "PROXY TCP4 192.0.2.1 127.0.0.1 56324 443\r\n", "192.0.2.1:56324"},
        {"v1_tcp6_mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 2\r\n", "[::ffff:192.0.2.1]:1"},
        {"v1_port_bounds", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "0.0.0.0:0"},
        {"v1_unknown", "PROXY UNKNOWN\r\n", "(peer)"},
        {"v1_unknown_ignores_the_rest", "PROXY UNKNOWN ffff:f...f:ffff 1.2.3 x y z\r\n", "(peer)"},
        {"v1_longest", "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n", "(peer)"},
        // Version 2.
        {"v2_tcp4", v2(0x21, 0x11, bytes({192, 0, 2, 1, 127, 0, 0, 1, 0xdc, 0x04, 0x01, 0xbb})),
         "192.0.2.1:56324"},
        {"v2_udp4", v2(0x21, 0x12, bytes({10, 0, 0, 1, 10, 0, 0, 2, 0, 53, 0, 53})), "10.0.0.1:53"},
        {"v2_tcp6",
         v2(0x21, 0x21, bytes({0xfc, 0,    0xde, 0xad, 0xbe, 0xef, 0x4d, 0xad, 0,    0,    0, 0,
                               0,    0x0a, 0,    0x0b, 0,    0,    0,    0,    0,    0,    0, 0,
                               0,    0,    0,    0,    0,    0,    0,    1,    0xff, 0xff, 0, 42})),
         "[fc00:dead:beef:4dad::a:b]:65535"},
        {"v2_unix", v2(0x21, 0x31, std::string(216, '\0')), "unix"},
        {"v2_tcp4_with_extensions",
         v2(0x21, 0x11, bytes({1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2}) + bytes({0x01, 0, 2}) + "h2"),
         "1.2.3.4:1"},
        {"v2_local_ignores_the_family", v2(0x20, 0x7f, "abc"), "(peer)"},
        {"v2_local_empty", v2(0x20, 0x00, ""), "(peer)"},
        {"v2_unspecified", v2(0x21, 0x00, "skipped"), "(peer)"},
        {"v2_longest", v2(0x21, 0x11, std::string(1024, '\1')), "1.1.1.1:257"},
    };
    return cases;
}

class ValidHeader : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidHeader, WholeWithFollowingBytesAndByteByByte) {
    const ValidCase& c = GetParam();
    // The first request often comes in the same read: it is not part of
    // the header, and never changes the outcome.
    for (const std::string& after :
         {""s, "GET / HTTP/1.1\r\n\r\n"s, "\r\n"s, "PROXY UNKNOWN\r\n"s}) {
        ProxyHeaderParse whole = parse_proxy_header(c.header + after);
        ASSERT_EQ(whole.status, Status::complete) << testing::PrintToString(after);
        EXPECT_EQ(whole.header.length, c.header.size());
        EXPECT_EQ(source_text(whole.header), c.source);
    }
    // A proxy may send the header in pieces: every proper prefix asks for more.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
        ASSERT_EQ(parse_proxy_header(c.header.substr(0, n)).status, Status::need_more) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(ProxyHeader, ValidHeader, testing::ValuesIn(valid_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

struct InvalidCase {
    const char* name;
    std::string bytes;
    ProxyHeaderError error;
};

const std::vector<InvalidCase>& invalid_cases() {
    using E = ProxyHeaderError;
    static const std::vector<InvalidCase> cases = {
        {"plain_http", "GET / HTTP/1.1\r\n\r\n", E::not_proxy},
        {"lower_case", "proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n", E::not_proxy},
        {"no_space_after_proxy", "PROXY\r\n", E::not_proxy},
        {"v2_signature_broken", "\r\n\r\n\0\r\nQUIX"s, E::not_proxy},
        {"carriage_return_then_text", "\rGET", E::not_proxy},
        {"v1_line_feed_alone", "PROXY UNKNOWN\n", E::v1_malformed},
        {"v1_carriage_return_inside", "PROXY TCP4\r1", E::v1_malformed},
        {"v1_unknown_with_a_line_feed_before_the_end", "PROXY UNKNOWN a\nb\r\n", E::v1_malformed},
        {"v1_unknown_family", "PROXY TCP5 1.2.3.4 1.2.3.4 1 2\r\n", E::v1_malformed},
        {"v1_udp", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", E::v1_malformed},
        {"v1_ipv6_for_tcp4", "PROXY TCP4 ::1 ::1 1 2\r\n", E::v1_malformed},
        {"v1_ipv4_for_tcp6", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", E::v1_malformed},
        {"v1_bad_destination", "PROXY TCP4 1.2.3.4 1.2.3 1 2\r\n", E::v1_malformed},
        {"v1_leading_zero_address", "PROXY TCP4 01.2.3.4 1.2.3.4 1 2\r\n", E::v1_malformed},
        {"v1_scope_in_address", "PROXY TCP6 fe80::1%1 ::1 1 2\r\n", E::v1_malformed},
        {"v1_port_too_large", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", E::v1_malformed},
        {"v1_destination_port_too_large", "PROXY TCP4 1.2.3.4 1.2.3.4 1 99999\r\n",
         E::v1_malformed},
        {"v1_port_signed", "PROXY TCP4 1.2.3.4 1.2.3.4 +1 2\r\n", E::v1_malformed},
        {"v1_missing_port", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", E::v1_malformed},
        {"v1_extra_field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", E::v1_malformed},
        {"v1_double_space", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", E::v1_malformed},
        {"v1_trailing_space", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 \r\n", E::v1_malformed},
        {"v1_empty", "PROXY \r\n", E::v1_malformed},
        {"v1_unknown_glued", "PROXY UNKNOWNX\r\n", E::v1_malformed},
        {"v1_one_byte_too_long", "PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n",
         E::v1_too_long},
        {"v1_never_ends", "PROXY UNKNOWN " + std::string(200, 'x'), E::v1_too_long},
        {"v2_version_1", v2(0x11, 0x11, std::string(12, '\0')), E::v2_unsupported},
        {"v2_version_3", v2(0x31, 0x11, std::string(12, '\0')), E::v2_unsupported},
        {"v2_command_2", v2(0x22, 0x11, std::string(12, '\0')), E::v2_unsupported},
        {"v2_family_4", v2(0x21, 0x41, std::string(12, '\0')), E::v2_unsupported},
        {"v2_transport_3", v2(0x21, 0x13, std::string(12, '\0')), E::v2_unsupported},
        {"v2_inet_unspecified_transport", v2(0x21, 0x10, std::string(12, '\0')), E::v2_unsupported},
        {"v2_tcp4_short", v2(0x21, 0x11, std::string(11, '\0')), E::v2_too_short},
        {"v2_tcp6_short", v2(0x21, 0x21, std::string(35, '\0')), E::v2_too_short},
        {"v2_unix_short", v2(0x21, 0x31, std::string(215, '\0')), E::v2_too_short},
        {"v2_one_byte_too_long", v2(0x21, 0x11, std::string(1025, '\0')), E::v2_too_long},
        {"v2_largest_length", v2(0x21, 0x11, std::string(65535, '\0')), E::v2_too_long},
    };
    return cases;
}

class InvalidHeader : public testing::TestWithParam<InvalidCase> {};

// Refused as soon as the fault is in: never "need more" for bytes that can
// no longer begin a valid header, so a client cannot hold a connection open
// by sending them slowly.
TEST_P(InvalidHeader, RefusedWholeAndFromTheFirstFaultyPrefix) {
    const InvalidCase& c = GetParam();
    ProxyHeaderParse whole = parse_proxy_header(c.bytes);
    ASSERT_EQ(whole.status, Status::invalid);
    EXPECT_EQ(whole.error, c.error);
    EXPECT_FALSE(describe(whole.error).empty());
    bool refused = false;
    for (std::size_t n = 1; n <= c.bytes.size(); ++n) {
        ProxyHeaderParse part = parse_proxy_header(c.bytes.substr(0, n));
        if (refused) {
            ASSERT_EQ(part.status, Status::invalid) << "accepted again at " << n;
        } else if (part.status != Status::need_more) {
            ASSERT_EQ(part.status, Status::invalid) << n;
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

INSTANTIATE_TEST_SUITE_P(ProxyHeader, InvalidHeader, testing::ValuesIn(invalid_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ProxyHeader, AnyHeaderFitsTheReadBuffer) {
    EXPECT_GE(max_proxy_header_size, max_proxy_v1_size);
    EXPECT_GE(max_proxy_header_size, max_proxy_v2_size);
    // A buffer of that size, full of the start of a header, is decided.
    EXPECT_EQ(parse_proxy_header("PROXY " + std::string(max_proxy_header_size - 6, 'x')).status,
              Status::invalid);
    std::string v2_start = v2(0x21, 0x11, std::string(1024, '\0'));
    EXPECT_EQ(parse_proxy_header(v2_start.substr(0, max_proxy_header_size)).status,
              Status::complete);
}

TEST(ProxyHeader, EmptyInputAsksForMore) {
    EXPECT_EQ(parse_proxy_header("").status, Status::need_more);
}

}  // namespace
}  // namespace tarnwick
