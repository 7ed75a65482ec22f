// Fuzz target for the request-head parser: a head fed in pieces, on a buffer
// that moves between calls, must parse exactly like the same bytes fed at
// once; every view it hands out must lie inside the buffer it was given.
//
// Input: one byte k (taken modulo 16), then k piece sizes of one byte each,
// then the bytes of the receive buffer. The buffer is fed in pieces of those
// sizes (a size of 0 feeds nothing new, which repeats the previous call),
// then the rest at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_parser.hpp"

namespace {

using tarnwick::http::BodyFraming;
using tarnwick::http::ParseError;
using tarnwick::http::RequestHead;
using tarnwick::http::RequestParser;
using tarnwick::http::Version;

// assert() is compiled out in release builds; a fuzz invariant must not be.
[[noreturn]] void fail(const char* what, int line) {
    std::fprintf(stderr, "request_parser_fuzz:%d: invariant violated: %s\n", line, what);
    std::abort();
}
// A macro, to name the condition's text and its line.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK(cond)                    \
    do {                                    \
        if (!(cond)) fail(#cond, __LINE__); \
    } while (false)

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

// Everything a parse call reports, copied out of the buffer.
struct Outcome {
    RequestParser::Status status = RequestParser::Status::incomplete;
    ParseError error = ParseError::header_token;
    std::size_t consumed = 0;
    std::string method, target, path, query;
    Version version = Version::http11;
    std::vector<Field> fields;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;
    bool keep_alive = false;
    bool expect_continue = false;
    bool operator==(const Outcome&) const = default;
};

bool inside(std::string_view v, std::span<const char> buffer) {
    // An empty view may point anywhere; it is never read.
    if (v.empty()) return true;
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto p = reinterpret_cast<std::uintptr_t>(v.data());
    return p >= begin && p + v.size() <= begin + buffer.size();
}

bool is_tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Checks the head against the buffer it was parsed from and copies it out.
Outcome record(const RequestParser& parser, RequestParser::Status status,
               std::span<const char> buffer) {
    Outcome o;
    o.status = status;
    if (status == RequestParser::Status::error) {
        o.error = parser.error();
        return o;
    }
    if (status != RequestParser::Status::complete) return o;

    o.consumed = parser.consumed();
    FUZZ_CHECK(o.consumed > 0 && o.consumed <= buffer.size());
    const auto head = buffer.first(o.consumed);
    const RequestHead& h = parser.head();
    const auto& r = h.request;
    FUZZ_CHECK(!r.method.empty() && inside(r.method, head));
    for (char c : r.method) FUZZ_CHECK(is_tchar(static_cast<unsigned char>(c)));
    FUZZ_CHECK(!r.target.empty() && inside(r.target, head));
    FUZZ_CHECK(r.target.size() <= tarnwick::http::max_target_length);
    // The path of an absolute form without one is "/", not a piece of the
    // buffer; everything else lies inside the target.
    FUZZ_CHECK(inside(r.path, {r.target.data(), r.target.size()}) || r.path == "/");
    FUZZ_CHECK(inside(r.query, {r.target.data(), r.target.size()}));
    FUZZ_CHECK(r.fields.size() <= tarnwick::http::max_header_fields);
    std::size_t lengths = 0;
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        const auto& f = r.fields[i];
        FUZZ_CHECK(!f.name.empty() && inside(f.name, head) && inside(f.value, head));
        for (char c : f.name) {
            FUZZ_CHECK(is_tchar(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z'));
        }
        FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t' &&
                                       f.value.back() != ' ' && f.value.back() != '\t'));
        // Fields of one name stand together.
        for (std::size_t j = 0; j + 1 < i; ++j) {
            if (r.fields[j].name == f.name) FUZZ_CHECK(r.fields[i - 1].name == f.name);
        }
        if (f.name == "content-length") ++lengths;
        o.fields.push_back({std::string(f.name), std::string(f.value)});
    }
    // A repeated length is stored once, a different one refused.
    FUZZ_CHECK(lengths <= 1);
    FUZZ_CHECK(h.framing == BodyFraming::length || h.content_length == 0);
    FUZZ_CHECK(r.version == Version::http11 || h.framing != BodyFraming::chunked);
    o.method = r.method;
    o.target = r.target;
    o.path = r.path;
    o.query = r.query;
    o.version = r.version;
    o.framing = h.framing;
    o.content_length = h.content_length;
    o.keep_alive = h.keep_alive;
    o.expect_continue = h.expect_continue;
    return o;
}

// A fresh copy with no spare capacity, so that the old memory is freed and any
// view the parser kept into it would be caught.
std::vector<char> moved(const std::vector<char>& from, std::string_view more) {
    std::vector<char> to;
    to.reserve(from.size() + more.size());
    to.insert(to.end(), from.begin(), from.end());
    to.insert(to.end(), more.begin(), more.end());
    return to;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece_count = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::uint8_t* sizes = data + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1 + piece_count),
                                 size - 1 - piece_count);

    // All at once.
    std::vector<char> whole(input.begin(), input.end());
    RequestParser once;
    const Outcome expected = record(once, once.parse(whole), whole);

    // The head stays readable where it lies and follows the buffer when it
    // moves once complete.
    if (expected.status == RequestParser::Status::complete) {
        std::vector<char> copy = moved(whole, {});
        whole.clear();
        whole.shrink_to_fit();
        FUZZ_CHECK(once.parse(copy) == RequestParser::Status::complete);
        FUZZ_CHECK(record(once, RequestParser::Status::complete, copy) == expected);
    }

    // In pieces, on a buffer that is reallocated before every call.
    RequestParser pieces;
    std::vector<char> buffer;
    std::size_t fed = 0;
    Outcome got;
    for (std::size_t i = 0; i <= piece_count; ++i) {
        const std::size_t n = i < piece_count ? std::min<std::size_t>(sizes[i], input.size() - fed)
                                              : input.size() - fed;
        buffer = moved(buffer, input.substr(fed, n));
        fed += n;
        got = record(pieces, pieces.parse(buffer), buffer);
        if (got.status != RequestParser::Status::incomplete) break;
    }
    FUZZ_CHECK(got == expected);

    // After reset() the parser knows nothing of the previous head: the bytes
    // after a complete head parse as a fresh parser would parse them.
    if (expected.status == RequestParser::Status::complete) {
        std::vector<char> rest(input.begin() + static_cast<std::ptrdiff_t>(expected.consumed),
                               input.end());
        std::vector<char> rest_copy = rest;
        pieces.reset();
        const Outcome reused = record(pieces, pieces.parse(rest), rest);
        RequestParser fresh;
        FUZZ_CHECK(record(fresh, fresh.parse(rest_copy), rest_copy) == reused);
    }
    return 0;
}
