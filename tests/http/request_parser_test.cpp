#include "http/request_parser.hpp"

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using namespace std::string_literals;
using Status = RequestParser::Status;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One head and everything the parser must make of it. Inputs of error rows
// end with the byte that reveals the error (or with the blank line when only
// the complete head reveals it): every shorter prefix must be incomplete.
struct Row {
    std::string name;
    std::string input;
    Status status = Status::complete;
    ParseError error = ParseError::header_token;
    std::string method = "GET";
    std::string path = "/";
    std::string query;
    Version version = Version::http11;
    Fields fields = {};
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;
    bool keep_alive = true;
    bool expect_continue = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Row error_row(std::string name, std::string input, ParseError e) {
    return {
        .name = std::move(name), .input = std::move(input), .status = Status::error, .error = e};
}

constexpr std::string_view get11 = "GET / HTTP/1.1\r\n";

std::string head11(std::string_view fields) {
    return std::string(get11) + std::string(fields) + "\r\n";
}

std::string long_target(std::size_t n) { return "/" + std::string(n - 1, 'a'); }

std::string numbered_fields(std::size_t n, Fields* expected) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += "X-" + std::to_string(i) + ": v\r\n";
        if (expected) expected->emplace_back("x-" + std::to_string(i), "v");
    }
    return s;
}

std::vector<Row> request_line_rows() {
    return {
        {.name = "simple", .input = "GET / HTTP/1.1\r\n\r\n"},
        {.name = "bare_lf_line_ends",
         .input = "GET /x HTTP/1.0\nHost: a\n\n",
         .path = "/x",
         .version = Version::http10,
         .fields = {{"host", "a"}},
         .keep_alive = false},
        {.name = "leading_empty_lines", .input = "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n"},
        error_row("cr_without_lf_before_request_line", "\rG", ParseError::header_token),
        {.name = "lower_case_method_is_an_extension",
         .input = "get / HTTP/1.1\r\n\r\n",
         .method = "get"},
        {.name = "extension_method_with_marks",
         .input = "M-SEARCH * HTTP/1.1\r\n\r\n",
         .method = "M-SEARCH",
         .path = "*"},
        error_row("method_not_a_token", "G(T / HTTP/1.1\r\n\r\n", ParseError::method),
        error_row("method_control_byte", "GE\x01", ParseError::method),
        error_row("method_ended_by_line_end", "GET\r", ParseError::method),
        error_row("request_line_starts_with_space", " ", ParseError::method),
        error_row("two_spaces_after_method", "GET  ", ParseError::uri),
        error_row("target_ended_by_line_end", "GET /\r", ParseError::uri),
        error_row("two_spaces_after_target", "GET /  ", ParseError::uri),
        error_row("raw_utf8_in_target", "GET /caf\xC3", ParseError::uri),
        error_row("less_than_in_target", "GET /a<", ParseError::uri),
        error_row("greater_than_in_target", "GET /a>", ParseError::uri),
        error_row("nul_in_target", "GET /a\0"s, ParseError::uri),
        error_row("version_1_2", "GET / HTTP/1.2", ParseError::version),
        error_row("version_2_0", "GET / HTTP/2", ParseError::version),
        error_row("version_lower_case", "GET / h", ParseError::version),
        error_row("version_wrong_letter", "GET / HTTX", ParseError::version),
        error_row("http2_preface", "PRI * HTTP/2", ParseError::version),
        error_row("space_after_version", "GET / HTTP/1.1 ", ParseError::header_token),
        error_row("digit_after_version", "GET / HTTP/1.10", ParseError::header_token),
        error_row("cr_without_lf_after_version", "GET / HTTP/1.1\rX", ParseError::header_token),
        {.name = "http10_closes_by_default",
         .input = "GET / HTTP/1.0\r\n\r\n",
         .version = Version::http10,
         .keep_alive = false},
    };
}

std::vector<Row> target_rows() {
    auto ok = [](std::string name, const std::string& target, std::string path,
                 std::string query = "") {
        return Row{.name = std::move(name),
                   .input = "GET " + target + " HTTP/1.1\r\n\r\n",
                   .path = std::move(path),
                   .query = std::move(query)};
    };
    auto bad = [](std::string name, const std::string& target) {
        return error_row(std::move(name), "GET " + target + " HTTP/1.1\r\n\r\n", ParseError::uri);
    };
    std::string scheme64(64, 's');
    return {
        bad("grave_accent_in_path", "/a`b"),
        bad("double_quote_in_query", "/a?b\"c"),
        ok("percent_encoded_accepted", "/%3C%3E%60%C3%A9?q=%22", "/%3C%3E%60%C3%A9", "q=%22"),
        ok("quote_braces_and_marks_in_path", "/\"{a}|\\^~", "/\"{a}|\\^~"),
        ok("grave_accent_and_question_mark_in_query", "/p?a`b?c", "/p", "a`b?c"),
        ok("fragment_cut_off", "/a#b", "/a"),
        ok("fragment_after_query_not_checked", "/a?x#y`\"", "/a", "x"),
        ok("empty_query", "/a?", "/a"),
        bad("only_a_fragment", "#x"),
        ok("asterisk", "*", "*"),
        ok("absolute_with_path_and_query", "http://example.com/x?y", "/x", "y"),
        ok("absolute_host_only", "http://example.com", "/"),
        ok("absolute_host_and_query", "http://example.com?q", "/", "q"),
        ok("absolute_with_userinfo_and_port", "http://u:p%20w@example.com:8080/x", "/x"),
        ok("absolute_ipv6", "http://[::1]:8080/x", "/x"),
        ok("absolute_scheme_of_64", scheme64 + "://h/x", "/x"),
        bad("absolute_scheme_of_65", scheme64 + "s://h/x"),
        bad("absolute_empty_authority", "http:///x"),
        bad("absolute_nothing_after_scheme", "http://"),
        bad("absolute_bad_path_byte", "http://h/a`"),
        bad("absolute_bad_query_byte", "http://h/a?\""),
        bad("absolute_ends_with_at", "http://user@/x"),
        {.name = "authority_host_and_port",
         .input = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         .method = "CONNECT",
         .path = ""},
        ok("authority_host_only", "example.com", ""),
        ok("authority_ipv6_with_8_colons", "[1:2:3:4:5:6:7:8:9]:80", ""),
        bad("authority_ipv6_with_9_colons", "[1:2:3:4:5:6:7:8:9:0]:80"),
        bad("authority_two_colons_outside_brackets", "a:b:c"),
        bad("authority_unclosed_bracket", "[::1:80"),
        bad("authority_two_bracket_pairs", "[::1][::2]"),
        ok("authority_percent_in_userinfo", "u%20x@host:80", ""),
        bad("authority_percent_in_host", "ho%20st:80"),
        bad("authority_ends_with_at", "user@"),
        bad("authority_followed_by_path", "host:80/x"),
        bad("authority_followed_by_query", "host:80?x"),
        ok("target_of_65534_bytes", long_target(65534), long_target(65534)),
        error_row("target_of_65535_bytes", "GET " + long_target(65535) + " HTTP/1.1\r\n\r\n",
                  ParseError::uri_too_long),
    };
}

std::vector<Row> field_rows() {
    Fields hundred;
    std::string hundred_fields = numbered_fields(100, &hundred);
    std::string long_name(65535, 'n');
    return {
        {.name = "names_lowered_values_trimmed",
         .input = head11("Host:  example.com \t\r\nX-Empty:\r\nX-Tab:\tv  w\t\r\n"),
         .fields = {{"host", "example.com"}, {"x-empty", ""}, {"x-tab", "v  w"}}},
        {.name = "obs_text_in_value",
         .input = head11("A: caf\xC3\xA9\r\n"),
         .fields = {{"a", "caf\xC3\xA9"}}},
        {.name = "grouped_by_first_occurrence",
         .input = head11("A: 1\r\nB: 2\r\na: 3\r\nC: 4\r\nb: 5\r\n"),
         .fields = {{"a", "1"}, {"a", "3"}, {"b", "2"}, {"b", "5"}, {"c", "4"}}},
        error_row("obs_fold", std::string(get11) + "A: b\r\n ", ParseError::header_token),
        error_row("obs_fold_on_first_field_line", std::string(get11) + "\t",
                  ParseError::header_token),
        error_row("space_before_colon", std::string(get11) + "A ", ParseError::header_token),
        error_row("empty_name", std::string(get11) + ":", ParseError::header_token),
        error_row("bad_name_byte", std::string(get11) + "A@", ParseError::header_token),
        error_row("bare_cr_in_value", std::string(get11) + "A: b\rc", ParseError::header_token),
        error_row("nul_in_value", std::string(get11) + "A: b\0"s, ParseError::header_token),
        error_row("del_in_value", std::string(get11) + "A: b\x7F", ParseError::header_token),
        error_row("bare_cr_before_blank_line", std::string(get11) + "\rX",
                  ParseError::header_token),
        // The byte error is seen before the complete head could reveal the
        // bad method.
        error_row("byte_error_before_method_check", "G(T / HTTP/1.1\r\nA\x01",
                  ParseError::header_token),
        {.name = "hundred_fields", .input = head11(hundred_fields), .fields = hundred},
        error_row("hundred_and_first_field", std::string(get11) + hundred_fields + "X",
                  ParseError::too_large),
        {.name = "name_of_65535_bytes",
         .input = head11(long_name + ": v\r\n"),
         .fields = {{long_name, "v"}}},
        error_row("name_of_65536_bytes", head11(long_name + "n: v\r\n"), ParseError::too_large),
    };
}

std::vector<Row> framing_rows() {
    auto ok = [](std::string name, const std::string& fields, BodyFraming framing,
                 std::uint64_t length, Fields expected, bool keep_alive = true) {
        return Row{.name = std::move(name),
                   .input = head11(fields),
                   .fields = std::move(expected),
                   .framing = framing,
                   .content_length = length,
                   .keep_alive = keep_alive};
    };
    // RFC 9112 section 6.1: a coding and a length in one request end the
    // connection after the answer, whichever came first.
    const bool closes = false;
    auto bad = [](std::string name, const std::string& fields, ParseError e) {
        return error_row(std::move(name), head11(fields), e);
    };
    auto bad10 = [](std::string name, const std::string& fields, ParseError e) {
        return error_row(std::move(name), "GET / HTTP/1.0\r\n" + fields + "\r\n", e);
    };
    auto connection = [](std::string name, const std::string& version, const std::string& fields,
                         bool keep, Fields expected) {
        return Row{.name = std::move(name),
                   .input = "GET / HTTP/" + version + "\r\n" + fields + "\r\n",
                   .version = version == "1.0" ? Version::http10 : Version::http11,
                   .fields = std::move(expected),
                   .keep_alive = keep};
    };
    const auto length = BodyFraming::length;
    const auto chunked = BodyFraming::chunked;
    const auto invalid_length = ParseError::header_content_length_invalid;
    const auto invalid_coding = ParseError::header_transfer_encoding_invalid;
    const auto unexpected_coding = ParseError::header_transfer_encoding_unexpected;
    return {
        ok("content_length", "Content-Length: 5\r\n", length, 5, {{"content-length", "5"}}),
        ok("content_length_zero", "Content-Length: 0\r\n", length, 0, {{"content-length", "0"}}),
        ok("content_length_repeated_stored_once",
           "Content-Length: 5\r\nX: y\r\nContent-Length: 5\r\n", length, 5,
           {{"content-length", "5"}, {"x", "y"}}),
        ok("content_length_same_number_other_spelling",
           "Content-Length: 5\r\nContent-Length: 005\r\n", length, 5, {{"content-length", "5"}}),
        ok("content_length_largest_accepted", "Content-Length: 18446744073709551613\r\n", length,
           18446744073709551613ull, {{"content-length", "18446744073709551613"}}),
        bad("content_length_two_numbers", "Content-Length: 5\r\nContent-Length: 6\r\n",
            invalid_length),
        bad("content_length_letters", "Content-Length: 12abc\r\n", invalid_length),
        bad("content_length_negative", "Content-Length: -1\r\n", invalid_length),
        bad("content_length_empty", "Content-Length:\r\n", invalid_length),
        bad("content_length_list", "Content-Length: 5, 5\r\n", invalid_length),
        bad("content_length_overflows", "Content-Length: 18446744073709551616\r\n", invalid_length),
        bad("content_length_second_largest", "Content-Length: 18446744073709551614\r\n",
            ParseError::too_large),
        bad("content_length_largest", "Content-Length: 18446744073709551615\r\n",
            ParseError::too_large),
        bad("content_length_too_large_before_later_invalid",
            "Content-Length: 18446744073709551615\r\nContent-Length: x\r\n", ParseError::too_large),
        bad("content_length_invalid_before_later_too_large",
            "Content-Length: 5\r\nContent-Length: 6\r\nContent-Length: 18446744073709551615\r\n",
            invalid_length),
        bad10("transfer_encoding_in_http10", "Transfer-Encoding: chunked\r\n", unexpected_coding),
        bad("transfer_encoding_gzip", "Transfer-Encoding: gzip\r\n", invalid_coding),
        ok("transfer_encoding_gzip_chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 0,
           {{"transfer-encoding", "gzip, chunked"}}),
        ok("transfer_encoding_any_case", "Transfer-Encoding: gzip ,\tCHUNKED\r\n", chunked, 0,
           {{"transfer-encoding", "gzip ,\tCHUNKED"}}),
        bad("transfer_encoding_chunked_not_last", "Transfer-Encoding: chunked, gzip\r\n",
            invalid_coding),
        bad("transfer_encoding_later_field_decides_anew",
            "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", invalid_coding),
        ok("transfer_encoding_chunked_in_later_field",
           "Transfer-Encoding: gzip\r\nX: y\r\nTransfer-Encoding: chunked\r\n", chunked, 0,
           {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}, {"x", "y"}}),
        ok("content_length_after_transfer_encoding_left_out",
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked, 0,
           {{"transfer-encoding", "chunked"}}, closes),
        ok("content_length_ignored_after_transfer_encoding",
           "Transfer-Encoding: chunked\r\nContent-Length: nonsense\r\n", chunked, 0,
           {{"transfer-encoding", "chunked"}}, closes),
        ok("content_length_before_transfer_encoding_kept",
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked, 0,
           {{"content-length", "5"}, {"transfer-encoding", "chunked"}}, closes),
        ok("content_length_between_codings",
           "Transfer-Encoding: gzip\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
           chunked, 0, {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, closes),
        bad("bad_coding_outranks_ignored_length",
            "Transfer-Encoding: gzip\r\nContent-Length: abc\r\n", invalid_coding),
        bad("bad_length_before_bad_coding", "Content-Length: abc\r\nTransfer-Encoding: gzip\r\n",
            invalid_length),
        bad10("http10_bad_length_before_coding",
              "Content-Length: abc\r\nTransfer-Encoding: chunked\r\n", invalid_length),
        bad10("http10_coding_before_bad_length",
              "Transfer-Encoding: chunked\r\nContent-Length: abc\r\n", unexpected_coding),
        connection("connection_close", "1.1", "Connection: close\r\n", false,
                   {{"connection", "close"}}),
        connection("connection_keep_alive_and_close", "1.1", "Connection: Keep-Alive, Close\r\n",
                   false, {{"connection", "Keep-Alive, Close"}}),
        connection("connection_close_is_a_whole_token", "1.1", "Connection: closed, x-close\r\n",
                   true, {{"connection", "closed, x-close"}}),
        connection("connection_close_then_keep_alive", "1.1",
                   "Connection: close\r\nConnection: keep-alive\r\n", true,
                   {{"connection", "close"}, {"connection", "keep-alive"}}),
        connection("http10_keep_alive", "1.0", "Connection: keep-alive\r\n", true,
                   {{"connection", "keep-alive"}}),
        connection("http10_keep_alive_then_close", "1.0",
                   "Connection: Keep-Alive\r\nConnection: close\r\n", false,
                   {{"connection", "Keep-Alive"}, {"connection", "close"}}),
        connection("http10_other_connection_token", "1.0", "Connection: upgrade\r\n", false,
                   {{"connection", "upgrade"}}),
        connection("upgrade_is_nothing_special", "1.1",
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n", true,
                   {{"upgrade", "websocket"}, {"connection", "Upgrade"}}),
        {.name = "expect_continue",
         .input = head11("Expect: 100-Continue\r\n"),
         .fields = {{"expect", "100-Continue"}},
         .expect_continue = true},
        {.name = "expect_last_field_decides",
         .input = head11("Expect: 100-continue\r\nExpect: foo\r\n"),
         .fields = {{"expect", "100-continue"}, {"expect", "foo"}}},
        {.name = "expect_continue_in_last_field",
         .input = head11("Expect: foo\r\nExpect: 100-continue\r\n"),
         .fields = {{"expect", "foo"}, {"expect", "100-continue"}},
         .expect_continue = true},
        {.name = "expect_whole_value_only",
         .input = head11("Expect: 100-continue, foo\r\n"),
         .fields = {{"expect", "100-continue, foo"}}},
    };
}

// Checks that need the complete head run in a fixed order: target length,
// method token, field-name length, target form, framing headers.
std::vector<Row> check_order_rows() {
    std::string long_name = std::string(65536, 'n') + ": v\r\n";
    return {
        error_row("target_length_before_method", "G(T " + long_target(65535) + " HTTP/1.1\r\n\r\n",
                  ParseError::uri_too_long),
        error_row("method_before_name_length", "G(T / HTTP/1.1\r\n" + long_name + "\r\n",
                  ParseError::method),
        error_row("name_length_before_target_form", "GET /a` HTTP/1.1\r\n" + long_name + "\r\n",
                  ParseError::too_large),
        error_row("target_form_before_framing", "GET /a` HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                  ParseError::uri),
    };
}

void expect_head(const RequestParser& parser, const Row& row) {
    const RequestHead& head = parser.head();
    const Request& r = head.request;
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.path, row.path);
    EXPECT_EQ(r.query, row.query);
    EXPECT_EQ(r.version, row.version);
    Fields got;
    for (const HeaderField& f : r.fields) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, row.fields);
    EXPECT_EQ(head.framing, row.framing);
    if (row.framing == BodyFraming::length) {
        EXPECT_EQ(head.content_length, row.content_length);
    }
    EXPECT_EQ(head.keep_alive, row.keep_alive);
    EXPECT_EQ(head.expect_continue, row.expect_continue);
}

void expect_outcome(const RequestParser& parser, Status status, const Row& row,
                    std::size_t head_size) {
    ASSERT_EQ(status, row.status);
    if (status == Status::error) {
        EXPECT_EQ(parser.error(), row.error);
    } else if (status == Status::complete) {
        EXPECT_EQ(parser.consumed(), head_size);
        expect_head(parser, row);
    }
}

// Moves the buffer to a fresh allocation and scribbles over the old one, so
// that anything the parser kept pointing into it reads garbage.
void move_buffer(std::vector<char>& buffer) {
    std::vector<char> moved(buffer);
    std::fill(buffer.begin(), buffer.end(), '\x7F');
    buffer.swap(moved);
}

class ParseRows : public ::testing::TestWithParam<Row> {};

TEST_P(ParseRows, WholeBuffer) {
    const Row& row = GetParam();
    std::vector<char> buffer(row.input.begin(), row.input.end());
    RequestParser parser;
    expect_outcome(parser, parser.parse(buffer), row, row.input.size());
}

TEST_P(ParseRows, OneByteAtATime) {
    const Row& row = GetParam();
    RequestParser parser;
    std::vector<char> buffer;
    for (std::size_t n = 0; n + 1 < row.input.size(); ++n) {
        move_buffer(buffer);
        buffer.push_back(row.input[n]);
        ASSERT_EQ(parser.parse(buffer), Status::incomplete) << "after byte " << n;
    }
    move_buffer(buffer);
    buffer.push_back(row.input.back());
    expect_outcome(parser, parser.parse(buffer), row, row.input.size());

    // Asked again after the buffer moved: the same answer, views rebound.
    move_buffer(buffer);
    expect_outcome(parser, parser.parse(buffer), row, row.input.size());
}

TEST_P(ParseRows, FollowedByPipelinedRequest) {
    const Row& row = GetParam();
    std::string input = row.input + "POST /next HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    std::vector<char> buffer(input.begin(), input.end());
    RequestParser parser;
    expect_outcome(parser, parser.parse(buffer), row, row.input.size());
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(RequestLine, ParseRows, ::testing::ValuesIn(request_line_rows()),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Target, ParseRows, ::testing::ValuesIn(target_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Fields, ParseRows, ::testing::ValuesIn(field_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Framing, ParseRows, ::testing::ValuesIn(framing_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(CheckOrder, ParseRows, ::testing::ValuesIn(check_order_rows()), row_name);

// A head cut anywhere is incomplete, not an error, until the rest arrives.
TEST(RequestParserPartial, WaitsForTheRest) {
    const std::pair<std::string, std::string> cuts[] = {
        {"\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},   {"GET", " / HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.", "1\r\n\r\n"},           {"GET / HTTP/1.1\r", "\n\r\n"},
        {"GET / HTTP/1.1\r\nA: b  ", "\r\n\r\n"}, {"GET / HTTP/1.1\r\nA: b\r\n\r", "\n"},
    };
    for (const auto& [part, rest] : cuts) {
        SCOPED_TRACE(part);
        std::vector<char> buffer(part.begin(), part.end());
        RequestParser parser;
        ASSERT_EQ(parser.parse(buffer), Status::incomplete);
        buffer.insert(buffer.end(), rest.begin(), rest.end());
        ASSERT_EQ(parser.parse(buffer), Status::complete);
        EXPECT_EQ(parser.consumed(), buffer.size());
    }
}

// Values and targets are skipped in blocks; a byte must be judged the same
// wherever it falls relative to a block boundary.
TEST(RequestParserRuns, ByteAtEveryPositionOfAValue) {
    const std::pair<char, bool> bytes[] = {
        {'\t', true},  {'~', true},     {'\x80', true},  {'\xFF', true},
        {'\0', false}, {'\x1F', false}, {'\x7F', false},
    };
    for (auto [byte, allowed] : bytes) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string value(40, 'v');
            value[at] = byte;
            std::string input = head11("A: " + value + "\r\n");
            std::vector<char> buffer(input.begin(), input.end());
            RequestParser parser;
            const Status status = parser.parse(buffer);
            SCOPED_TRACE(testing::Message()
                         << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at);
            if (!allowed) {
                ASSERT_EQ(status, Status::error);
                EXPECT_EQ(parser.error(), ParseError::header_token);
                continue;
            }
            ASSERT_EQ(status, Status::complete);
            // White space around the value is not part of it.
            if (byte == '\t' && at == 0) value.erase(0, 1);
            if (byte == '\t' && at == 39) value.pop_back();
            EXPECT_EQ(parser.head().request.fields[0].value, value);
        }
    }
}

TEST(RequestParserRuns, ByteAtEveryPositionOfATarget) {
    const std::pair<char, bool> bytes[] = {
        {'!', true},   {'~', true},     {'=', true},     {'<', false},    {'>', false},
        {'\0', false}, {'\x1F', false}, {'\x7F', false}, {'\x80', false}, {'\xFF', false},
    };
    for (auto [byte, allowed] : bytes) {
        for (std::size_t at = 1; at < 41; ++at) {
            std::string target = long_target(41);
            target[at] = byte;
            std::string input = "GET " + target + " HTTP/1.1\r\n\r\n";
            std::vector<char> buffer(input.begin(), input.end());
            RequestParser parser;
            const Status status = parser.parse(buffer);
            SCOPED_TRACE(testing::Message()
                         << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at);
            if (!allowed) {
                ASSERT_EQ(status, Status::error);
                EXPECT_EQ(parser.error(), ParseError::uri);
                continue;
            }
            ASSERT_EQ(status, Status::complete);
            EXPECT_EQ(parser.head().request.path, target);
        }
    }
}

// The connection drops the consumed head and parses what follows with the
// same parser: nothing of the first head may leak into the second.
TEST(RequestParserReuse, SecondHeadStartsClean) {
    std::string first =
        "POST /upload?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n"
        "Expect: 100-continue\r\n\r\n";
    std::string second = "GET /next HTTP/1.0\r\nhost: b\r\n\r\n";
    std::string input = first + "hi" + second;
    std::vector<char> buffer(input.begin(), input.end());

    RequestParser parser;
    ASSERT_EQ(parser.parse(buffer), Status::complete);
    ASSERT_EQ(parser.consumed(), first.size());
    EXPECT_EQ(parser.head().framing, BodyFraming::length);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first.size() + 2));

    parser.reset();
    ASSERT_EQ(parser.parse(buffer), Status::complete);
    EXPECT_EQ(parser.consumed(), second.size());
    const RequestHead& head = parser.head();
    expect_head(parser, Row{.method = "GET",
                            .path = "/next",
                            .version = Version::http10,
                            .fields = {{"host", "b"}},
                            .keep_alive = false});
    EXPECT_EQ(head.content_length, 0u);
    // The head is read where it lies: views point into the buffer.
    EXPECT_EQ(head.request.fields[0].name.data(), buffer.data() + second.find("host"));
}

TEST(RequestParserReuse, ResetAfterError) {
    std::string bad = "GET / HTTP/1.1\r\nA : b\r\n\r\n";
    std::vector<char> buffer(bad.begin(), bad.end());
    RequestParser parser;
    ASSERT_EQ(parser.parse(buffer), Status::error);
    EXPECT_EQ(parser.parse(buffer), Status::error);

    std::string good = "GET /ok HTTP/1.1\r\nA: b\r\n\r\n";
    buffer.assign(good.begin(), good.end());
    parser.reset();
    ASSERT_EQ(parser.parse(buffer), Status::complete);
    EXPECT_EQ(parser.head().request.path, "/ok");
}

TEST(StatusFor, MapsEveryError) {
    const std::pair<ParseError, std::uint16_t> rows[] = {
        {ParseError::method, 400},
        {ParseError::version, 400},
        {ParseError::uri, 400},
        {ParseError::uri_too_long, 414},
        {ParseError::header_token, 400},
        {ParseError::header_content_length_invalid, 400},
        {ParseError::header_transfer_encoding_invalid, 400},
        {ParseError::header_transfer_encoding_unexpected, 400},
        {ParseError::too_large, 431},
    };
    for (auto [error, status] : rows) {
        EXPECT_EQ(status_for(error), status) << static_cast<int>(error);
    }
}

}  // namespace
}  // namespace tarnwick::http
