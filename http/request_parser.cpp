#include "http/request_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/grammar.hpp"

namespace tarnwick::http {

namespace {

// Byte classes, one bit each, so that every hot loop is one table load and
// one test per byte.
enum : std::uint16_t {
    k_tchar = 1 << 0,   // RFC 9110 section 5.6.2
    k_method = 1 << 1,  // any visible ASCII byte, checked as a token later
    k_target = 1 << 2,  // request-line target: visible ASCII except "<" and ">"
    k_value = 1 << 3,   // field value: HTAB, SP, visible ASCII, obs-text
    k_path = 1 << 4,    // path bytes, "#" and "?" excluded as delimiters
    k_query = 1 << 5,   // query bytes, "#" excluded as delimiter
    k_scheme = 1 << 6,  // scheme of an absolute-form target
    k_host = 1 << 7,    // RFC 3986 unreserved and sub-delims
};

constexpr bool in(unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

constexpr bool is_alnum(unsigned c) {
    return in(c, '0', '9') || in(c, 'A', 'Z') || in(c, 'a', 'z');
}

constexpr bool one_of(unsigned c, std::string_view set) {
    for (char s : set) {
        if (c == static_cast<unsigned char>(s)) return true;
    }
    return false;
}

constexpr std::array<std::uint16_t, 256> make_classes() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint16_t f = 0;
        if (is_token_char(static_cast<unsigned char>(c))) f |= k_tchar;
        if (in(c, 0x21, 0x7E)) f |= k_method;
        if (in(c, 0x21, 0x3B) || c == 0x3D || in(c, 0x3F, 0x7E)) f |= k_target;
        if (is_field_value_char(static_cast<unsigned char>(c))) f |= k_value;
        if (c == 0x21 || c == 0x22 || in(c, 0x24, 0x3B) || c == 0x3D || in(c, 0x40, 0x5F) ||
            in(c, 0x61, 0x7E))
            f |= k_path;
        if (c == 0x21 || in(c, 0x24, 0x3B) || c == 0x3D || in(c, 0x3F, 0x7E)) f |= k_query;
        if (is_alnum(c) || one_of(c, "+-.~")) f |= k_scheme;
        if (is_alnum(c) || one_of(c, "-._~!$&'()*+,;=")) f |= k_host;
        t[c] = f;
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> classes = make_classes();

constexpr std::array<unsigned char, 256> make_lower() {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        t[c] = static_cast<unsigned char>(in(c, 'A', 'Z') ? c + 32 : c);
    }
    return t;
}

constexpr std::array<unsigned char, 256> lower = make_lower();

constexpr bool has_const(unsigned char c, std::uint16_t cls) { return (classes[c] & cls) != 0; }
inline bool has(unsigned char c, std::uint16_t cls) { return (classes[c] & cls) != 0; }

// Long runs (field values, targets) are skipped in blocks: 16 bytes with
// SSE2 where the target has it, else 8 bytes in a word. A block is clean when
// none of its bytes can end the run; the word tests are exact as booleans (a
// borrow only starts at a byte that matches). Where a block is not clean the
// bytes are checked one by one against the table.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
inline std::uint64_t any_below(std::uint64_t x, unsigned n) { return (x - ones * n) & ~x & highs; }
inline std::uint64_t any_equal(std::uint64_t x, unsigned char c) {
    return any_below(x ^ (ones * c), 1);
}

// Field value run: stops at a control byte or DEL (HTAB is a false alarm
// that the byte-wise check lets through).
struct ValueRun {
    static constexpr std::uint16_t cls = k_value;
    static bool word_clean(std::uint64_t x) {
        return (any_below(x, 0x20) | any_equal(x, 0x7F)) == 0;
    }
#if defined(__SSE2__)
    static __m128i stops(__m128i x) {
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
        return _mm_or_si128(control, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    }
#endif
};

// Target run: stops at SP, controls, "<", ">", DEL and obs-text.
struct TargetRun {
    static constexpr std::uint16_t cls = k_target;
    static bool word_clean(std::uint64_t x) {
        return (any_below(x, 0x21) | any_equal(x, '<') | any_equal(x, '>') | any_equal(x, 0x7F) |
                (x & highs)) == 0;
    }
#if defined(__SSE2__)
    static __m128i stops(__m128i x) {
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
        const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x7F)), x);
        const __m128i angle = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
        return _mm_or_si128(_mm_or_si128(low, high), angle);
    }
#endif
};

// Skips whole blocks that cannot end the run; the byte that may end it lies
// within the next 8 bytes of the returned position.
template <class Run>
inline std::size_t skip_blocks(const unsigned char* b, std::size_t p, std::size_t end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const int mask = _mm_movemask_epi8(Run::stops(x));
        if (mask != 0)
            return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (end - p >= 8 && Run::word_clean(load8(b + p))) p += 8;
    return p;
}

// The end of the run of bytes of class Run::cls that starts at p.
template <class Run>
inline std::size_t scan(const unsigned char* b, std::size_t p, std::size_t end) {
    for (;;) {
        p = skip_blocks<Run>(b, p, end);
        const std::size_t stop = std::min(end, p + 8);
        for (; p < stop; ++p) {
            if (!has(b[p], Run::cls)) return p;
        }
        if (p == end) return p;
    }
}

// The request line already admits only target bytes, and the path and query
// stop at "?" and "#". Within those, a path refuses only the grave accent and
// a query only the double quote, so one memchr each does the byte check.
constexpr bool path_and_query_reduce_to_one_byte() {
    for (unsigned c = 0; c < 256; ++c) {
        const auto ch = static_cast<unsigned char>(c);
        if (!has_const(ch, k_target) || c == '#') continue;
        if (c != '?' && has_const(ch, k_path) != (c != '`')) return false;
        if (has_const(ch, k_query) != (c != '"')) return false;
    }
    return true;
}
static_assert(path_and_query_reduce_to_one_byte());

bool valid_path(std::string_view s) { return s.find('`') == std::string_view::npos; }
bool valid_query(std::string_view s) { return s.find('"') == std::string_view::npos; }

bool iequals(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower[static_cast<unsigned char>(a[i])] != static_cast<unsigned char>(lower_b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A comma-separated list element equal to `token` (RFC 9110 section 5.6.1).
bool list_contains(std::string_view value, std::string_view token) {
    for (;;) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// RFC 3986 section 3.2, as far as a server needs it: optional userinfo up to
// the last "@", then a host (one bracketed IPv6 literal allowed) and an
// optional ":port". "/", "?" and "#" never reach here.
bool valid_authority(std::string_view a) {
    if (a.empty() || a.back() == '@') return false;
    const std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        for (const char ch : a.substr(0, at)) {
            const auto c = static_cast<unsigned char>(ch);
            if (!has(c, k_host) && c != ':' && c != '%' && c != '@') return false;
        }
        a.remove_prefix(at + 1);
    }
    enum { before, inside, after } bracket = before;
    unsigned colons_inside = 0;
    unsigned colons_outside = 0;
    for (const char ch : a) {
        const auto c = static_cast<unsigned char>(ch);
        if (has(c, k_host)) continue;
        if (c == ':') {
            ++(bracket == inside ? colons_inside : colons_outside);
        } else if (c == '[' && bracket == before) {
            bracket = inside;
        } else if (c == ']' && bracket == inside) {
            bracket = after;
        } else {
            return false;
        }
    }
    return bracket != inside && colons_inside <= 8 && colons_outside <= 1;
}

constexpr std::size_t max_scheme_length = 64;

constexpr std::string_view version_prefix = "HTTP/1.";

}  // namespace

std::uint16_t status_for(ParseError e) {
    switch (e) {
        case ParseError::uri_too_long: return 414;
        case ParseError::too_large: return 431;
        default: return 400;
    }
}

RequestParser::Status RequestParser::fail(ParseError e, std::size_t at) {
    error_ = e;
    pos_ = at;
    state_ = State::failed;
    return Status::error;
}

RequestParser::Status RequestParser::suspend(State state, std::size_t at) {
    state_ = state;
    pos_ = at;
    return Status::incomplete;
}

// The switch only resumes an interrupted head; from there the common path
// runs straight through the labels below, one tight loop per state, without
// a dispatch per transition.
RequestParser::Status RequestParser::parse(std::span<char> buffer) {
    if (state_ == State::done) {
        bind(buffer.data());
        return Status::complete;
    }
    if (state_ == State::failed) return Status::error;

    // Offsets are 32 bits wide; a head this long is refused by the caller's
    // buffer limit long before the clamp matters.
    const std::size_t end =
        std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max());
    auto* const b = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t p = pos_;
    std::size_t value_end = 0;
    bool token = true;

    switch (state_) {
        case State::line_start: goto line_start;
        case State::line_start_lf: goto line_start_lf;
        case State::method: goto method;
        case State::target: goto target;
        case State::version: goto version;
        case State::request_line_end: goto request_line_end;
        case State::request_line_lf: goto request_line_lf;
        case State::field_start: goto field_start;
        case State::name: goto name;
        case State::value_space: goto value_space;
        case State::value: goto value;
        case State::value_lf: goto value_lf;
        case State::head_end_lf: goto head_end_lf;
        case State::done:
        case State::failed: break;  // handled above
    }

line_start:
    // RFC 9112 section 2.2: empty lines before the request line are ignored.
    for (;;) {
        if (p == end) return suspend(State::line_start, p);
        if (b[p] == '\n') {
            ++p;
            continue;
        }
        if (b[p] != '\r') break;
        ++p;
    line_start_lf:
        if (p == end) return suspend(State::line_start_lf, p);
        if (b[p] != '\n') return fail(ParseError::header_token, p);
        ++p;
    }
    method_begin_ = static_cast<std::uint32_t>(p);
    // Nearly every request is a GET: its method is taken whole.
    if (end - p >= 4 && std::memcmp(b + p, "GET ", 4) == 0) {
        method_end_ = static_cast<std::uint32_t>(p + 3);
        p += 4;
        target_begin_ = static_cast<std::uint32_t>(p);
        goto target;
    }

method:
    token = method_is_token_;
    while (p < end && has(b[p], k_method)) {
        token = token && has(b[p], k_tchar);
        ++p;
    }
    method_is_token_ = token;
    if (p == end) return suspend(State::method, p);
    if (b[p] != ' ' || p == method_begin_) return fail(ParseError::method, p);
    method_end_ = static_cast<std::uint32_t>(p);
    target_begin_ = static_cast<std::uint32_t>(++p);

target:
    p = scan<TargetRun>(b, p, end);
    if (p == end) return suspend(State::target, p);
    if (b[p] != ' ' || p == target_begin_) return fail(ParseError::uri, p);
    target_end_ = static_cast<std::uint32_t>(p);
    version_begin_ = static_cast<std::uint32_t>(++p);
    if (end - p >= 8 && std::memcmp(b + p, "HTTP/1.1", 8) == 0) {
        head_.request.version = Version::http11;
        p += 8;
        goto request_line_end;
    }

version:
    // Byte by byte, so that "HTTP/1." waits for more while "HTTX" fails at
    // once.
    for (;; ++p) {
        if (p == end) return suspend(State::version, p);
        const std::size_t k = p - version_begin_;
        if (k == version_prefix.size()) break;
        if (b[p] != static_cast<unsigned char>(version_prefix[k])) {
            // The target is ended by exactly one SP.
            return fail(k == 0 && b[p] == ' ' ? ParseError::uri : ParseError::version, p);
        }
    }
    if (b[p] == '1') {
        head_.request.version = Version::http11;
    } else if (b[p] == '0') {
        head_.request.version = Version::http10;
    } else {
        return fail(ParseError::version, p);
    }
    ++p;

request_line_end:
    if (p == end) return suspend(State::request_line_end, p);
    if (b[p] == '\r') {
        ++p;
    request_line_lf:
        if (p == end) return suspend(State::request_line_lf, p);
        if (b[p] != '\n') return fail(ParseError::header_token, p);
    } else if (b[p] != '\n') {
        return fail(ParseError::header_token, p);
    }
    ++p;

field_start:
    if (p == end) return suspend(State::field_start, p);
    if (b[p] == '\n') return finish(buffer.data(), p + 1);
    if (b[p] == '\r') {
        ++p;
    head_end_lf:
        if (p == end) return suspend(State::head_end_lf, p);
        if (b[p] != '\n') return fail(ParseError::header_token, p);
        return finish(buffer.data(), p + 1);
    }
    // Also refuses obs-fold (RFC 9112 section 5.2): a line that begins with
    // SP or HTAB.
    if (!has(b[p], k_tchar)) return fail(ParseError::header_token, p);
    if (field_count_ == max_header_fields) return fail(ParseError::too_large, p);
    offsets_[field_count_].name_begin = static_cast<std::uint32_t>(p);

name:
    while (p < end && has(b[p], k_tchar)) {
        b[p] = lower[b[p]];
        ++p;
    }
    if (p == end) return suspend(State::name, p);
    // RFC 9112 section 5.1: no white space before the colon.
    if (b[p] != ':') return fail(ParseError::header_token, p);
    offsets_[field_count_].name_end = static_cast<std::uint32_t>(p);
    ++p;

value_space:
    while (p < end && (b[p] == ' ' || b[p] == '\t')) ++p;
    if (p == end) return suspend(State::value_space, p);
    offsets_[field_count_].value_begin = static_cast<std::uint32_t>(p);

value:
    p = scan<ValueRun>(b, p, end);
    if (p == end) return suspend(State::value, p);
    if (b[p] == '\r') {
        ++p;
    value_lf:
        if (p == end) return suspend(State::value_lf, p);
        if (b[p] != '\n') return fail(ParseError::header_token, p);
        value_end = p - 1;
    } else if (b[p] == '\n') {
        value_end = p;
    } else {
        return fail(ParseError::header_token, p);
    }
    ++p;
    {
        FieldOffsets& f = offsets_[field_count_];
        while (value_end > f.value_begin && (b[value_end - 1] == ' ' || b[value_end - 1] == '\t')) {
            --value_end;
        }
        f.value_end = static_cast<std::uint32_t>(value_end);
        longest_name_ = std::max(longest_name_, f.name_end - f.name_begin);
        ++field_count_;
    }
    goto field_start;
}

RequestParser::Status RequestParser::finish(const char* data, std::size_t end) {
    consumed_ = end;
    pos_ = end;
    if (target_end_ - target_begin_ > max_target_length) {
        return fail(ParseError::uri_too_long, end);
    }
    if (!method_is_token_) return fail(ParseError::method, end);
    if (longest_name_ > max_field_name_length) return fail(ParseError::too_large, end);
    if (!check_target(data)) return fail(ParseError::uri, end);
    if (const auto e = interpret_fields(data)) return fail(*e, end);
    group_fields(data);
    bind(data);
    state_ = State::done;
    return Status::complete;
}

bool RequestParser::check_target(const char* data) {
    const std::string_view full(data + target_begin_, target_end_ - target_begin_);
    // RFC 9112 section 3.2: the fragment is not part of a request target;
    // it is cut off rather than refused.
    const std::string_view t = full.substr(0, full.find('#'));
    path_is_root_ = false;
    if (t.empty()) return false;

    auto set_path_query = [&](std::size_t path_begin, std::string_view rest) {
        const std::size_t q = rest.find('?');
        const std::string_view path = rest.substr(0, q);
        if (!valid_path(path)) return false;
        path_begin_ = static_cast<std::uint32_t>(target_begin_ + path_begin);
        path_end_ = static_cast<std::uint32_t>(path_begin_ + path.size());
        if (q == std::string_view::npos) {
            query_begin_ = query_end_ = path_end_;
            return true;
        }
        const std::string_view query = rest.substr(q + 1);
        if (!valid_query(query)) return false;
        query_begin_ = path_end_ + 1;
        query_end_ = static_cast<std::uint32_t>(query_begin_ + query.size());
        return true;
    };

    // RFC 9112 section 3.2.4: asterisk form.
    if (t == "*") {
        path_begin_ = target_begin_;
        path_end_ = target_begin_ + 1;
        query_begin_ = query_end_ = path_end_;
        return true;
    }
    // Section 3.2.1: origin form.
    if (t.front() == '/') return set_path_query(0, t);

    // Section 3.2.2: absolute form, recognised by "scheme://".
    std::size_t s = 0;
    while (s < t.size() && s <= max_scheme_length &&
           has(static_cast<unsigned char>(t[s]), k_scheme)) {
        ++s;
    }
    if (s >= 1 && s <= max_scheme_length && t.substr(s, 3) == "://") {
        const std::size_t auth_begin = s + 3;
        const std::size_t auth_end = std::min(t.find_first_of("/?", auth_begin), t.size());
        if (!valid_authority(t.substr(auth_begin, auth_end - auth_begin))) return false;
        if (!set_path_query(auth_end, t.substr(auth_end))) return false;
        path_is_root_ = path_begin_ == path_end_;
        return true;
    }

    // Section 3.2.3: authority form, a lone authority; the path is empty.
    if (t.find_first_of("/?") != std::string_view::npos || !valid_authority(t)) return false;
    path_begin_ = path_end_ = query_begin_ = query_end_ = target_begin_;
    return true;
}

std::optional<ParseError> RequestParser::interpret_fields(const char* data) {
    // RFC 9112 sections 6.1, 6.3 and 9.3, RFC 9110 section 10.1.1: the
    // framing and connection fields, in field order; the first failing field
    // decides the error.
    const bool http11 = head_.request.version == Version::http11;
    bool keep_alive = http11;
    bool expect_continue = false;
    bool transfer_encoding = false;
    bool chunked = false;
    bool have_length = false;
    bool length_ignored = false;
    std::uint64_t length = 0;

    for (std::uint32_t i = 0; i < field_count_; ++i) {
        const FieldOffsets& f = offsets_[i];
        const std::string_view name(data + f.name_begin, f.name_end - f.name_begin);
        const std::string_view value(data + f.value_begin, f.value_end - f.value_begin);
        dropped_[i] = false;
        if (name == "transfer-encoding") {
            if (!http11) {
                return ParseError::header_transfer_encoding_unexpected;
            }
            transfer_encoding = true;
            const std::size_t comma = value.rfind(',');
            chunked = iequals(
                trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
        } else if (name == "content-length") {
            // Section 6.3: a transfer coding overrides any length.
            if (transfer_encoding) {
                dropped_[i] = true;
                length_ignored = true;
                continue;
            }
            if (value.empty()) {
                return ParseError::header_content_length_invalid;
            }
            std::uint64_t n = 0;
            for (char c : value) {
                const unsigned digit = static_cast<unsigned char>(c) - '0';
                if (digit > 9 || n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    return ParseError::header_content_length_invalid;
                }
                n = n * 10 + digit;
            }
            if (n >= std::numeric_limits<std::uint64_t>::max() - 1) {
                return ParseError::too_large;
            }
            if (have_length) {
                if (n != length) {
                    return ParseError::header_content_length_invalid;
                }
                dropped_[i] = true;
            }
            have_length = true;
            length = n;
        } else if (name == "connection") {
            keep_alive =
                keep_alive ? !list_contains(value, "close") : list_contains(value, "keep-alive");
        } else if (name == "expect") {
            expect_continue = iequals(value, "100-continue");
        }
    }
    if (transfer_encoding && !chunked) {
        return ParseError::header_transfer_encoding_invalid;
    }

    // Section 6.1: a request with both a transfer coding and a length may
    // have been framed otherwise by an intermediary in front, which would
    // read the rest of it as another request; the connection must close
    // after the answer.
    head_.keep_alive = keep_alive && !(transfer_encoding && (have_length || length_ignored));
    head_.expect_continue = expect_continue;
    if (transfer_encoding) {
        head_.framing = BodyFraming::chunked;
    } else if (have_length) {
        head_.framing = BodyFraming::length;
        head_.content_length = length;
    }
    return std::nullopt;
}

void RequestParser::group_fields(const char* data) {
    // Arrival order, with every later field of a name moved up behind the
    // first one of that name. At most 100 fields: a linear search over the
    // distinct names is enough, with a cheap tag (length and end bytes) to
    // skip most byte comparisons and a bit set of tags to skip most searches. A head without
    // repeated names keeps its order as it is.
    std::array<std::uint32_t, max_header_fields> tag;
    std::array<std::uint8_t, max_header_fields> leader;
    std::array<std::uint8_t, max_header_fields> distinct;
    std::uint32_t distinct_count = 0;
    std::uint64_t seen = 0;  // one bit per hashed tag
    bool repeated = false;
    kept_count_ = 0;
    for (std::uint32_t i = 0; i < field_count_; ++i) {
        if (dropped_[i]) continue;
        const FieldOffsets& f = offsets_[i];
        const std::uint32_t size = f.name_end - f.name_begin;
        const auto* name = reinterpret_cast<const unsigned char*>(data + f.name_begin);
        tag[i] = (size << 16) ^ (std::uint32_t{name[0]} << 8) ^ name[size - 1];
        leader[i] = static_cast<std::uint8_t>(i);
        const std::uint64_t bit = std::uint64_t{1} << ((tag[i] * 0x9E3779B1u) >> 26);
        for (std::uint32_t d = 0; (seen & bit) != 0 && d < distinct_count; ++d) {
            const std::uint8_t j = distinct[d];
            if (tag[j] == tag[i] && std::memcmp(data + offsets_[j].name_begin, name, size) == 0) {
                leader[i] = j;
                repeated = true;
                break;
            }
        }
        seen |= bit;
        if (leader[i] == i) distinct[distinct_count++] = static_cast<std::uint8_t>(i);
        order_[kept_count_++] = static_cast<std::uint8_t>(i);
    }
    if (!repeated) return;
    const std::array<std::uint8_t, max_header_fields> arrival = order_;
    std::uint32_t out = 0;
    for (std::uint32_t d = 0; d < distinct_count; ++d) {
        const std::uint8_t first = distinct[d];
        for (std::uint32_t m = 0; m < kept_count_; ++m) {
            if (leader[arrival[m]] == first) order_[out++] = arrival[m];
        }
    }
}

void RequestParser::bind(const char* data) {
    Request& r = head_.request;
    auto view = [data](std::uint32_t begin, std::uint32_t end) {
        return std::string_view(data + begin, end - begin);
    };
    r.method = view(method_begin_, method_end_);
    r.target = view(target_begin_, target_end_);
    r.path = path_is_root_ ? std::string_view("/") : view(path_begin_, path_end_);
    r.query = view(query_begin_, query_end_);

    if (fields_.capacity() < max_header_fields) fields_.reserve(max_header_fields);
    fields_.clear();
    for (std::uint32_t k = 0; k < kept_count_; ++k) {
        const FieldOffsets& f = offsets_[order_[k]];
        fields_.push_back({view(f.name_begin, f.name_end), view(f.value_begin, f.value_end)});
    }
    r.fields = fields_;
}

std::size_t RequestParser::consumed() const noexcept { return consumed_; }

ParseError RequestParser::error() const noexcept { return error_; }

const RequestHead& RequestParser::head() const noexcept { return head_; }

void RequestParser::reset() {
    fields_.clear();
    head_.request = Request{};
    head_.framing = BodyFraming::none;
    head_.content_length = 0;
    head_.keep_alive = true;
    head_.expect_continue = false;
    pos_ = 0;
    consumed_ = 0;
    field_count_ = 0;
    kept_count_ = 0;
    method_begin_ = method_end_ = 0;
    target_begin_ = target_end_ = 0;
    version_begin_ = 0;
    path_begin_ = path_end_ = query_begin_ = query_end_ = 0;
    longest_name_ = 0;
    state_ = State::line_start;
    method_is_token_ = true;
    path_is_root_ = false;
    error_ = ParseError::header_token;
}

}  // namespace tarnwick::http
