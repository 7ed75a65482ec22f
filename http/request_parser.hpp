// Request-head grammar and limits (RFC 9112 section 2 to 7, RFC 9110 section 5
// and 8.6, RFC 3986 for the target). Bytes in, a head or an error out; the
// parser allocates nothing per call beyond its reused field table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tarnwick::http {

/// Limits of one request head.
inline constexpr std::size_t max_header_fields = 100;
inline constexpr std::size_t max_target_length = 65534;
inline constexpr std::size_t max_field_name_length = 65535;
/// An incomplete head that fills this many bytes of the receive buffer is
/// refused (8192 + 100 * 4096).
inline constexpr std::size_t max_buffered_head = 417792;

/// Why a head was refused. The status of the error answer follows from it
/// (see status_for).
enum class ParseError : std::uint8_t {
    method,                               ///< bad method byte or not a token
    version,                              ///< not exactly HTTP/1.0 or HTTP/1.1
    uri,                                  ///< bad target byte, empty target, or no form fits
    uri_too_long,                         ///< target longer than max_target_length
    header_token,                         ///< bad line, field byte, line end or obs-fold
    header_content_length_invalid,        ///< Content-Length not a number, or two numbers
    header_transfer_encoding_invalid,     ///< last coding is not chunked
    header_transfer_encoding_unexpected,  ///< Transfer-Encoding in HTTP/1.0
    too_large,                            ///< too many fields, name too long, length too large
};

/// Status code of the error answer for a refused head: 400, 414 or 431.
std::uint16_t status_for(ParseError e);

/// How the request body is delimited (RFC 9112 section 6.3).
enum class BodyFraming : std::uint8_t { none, length, chunked };

/// A parsed head: the request plus what the connection needs to frame the
/// body and decide about keep-alive.
struct RequestHead {
    Request request;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;  ///< when framing is length
    bool keep_alive = true;            ///< false when the request does not allow it
    bool expect_continue = false;      ///< last Expect field is "100-continue"
};

/// Parses one request head at the front of a receive buffer.
///
/// The buffer may grow between calls (more bytes appended, the front
/// unchanged) and may move in memory; the parser keeps offsets, not
/// pointers, and resumes where it stopped, so a head arriving one byte at a
/// time costs linear work. Errors that a byte reveals are reported as soon as
/// that byte is seen, before the head is complete; the checks that need the
/// whole head run once it is complete, in this order: target length, method
/// token, field-name length, target form, framing headers.
class RequestParser {
public:
    enum class Status : std::uint8_t { complete, incomplete, error };

    /// Parses `buffer` (the whole unconsumed receive buffer, starting at the
    /// same byte as on the previous call). Field names are lower-cased in
    /// place.
    Status parse(std::span<char> buffer);

    /// After complete: the number of bytes the head occupies, empty lines
    /// before the request line included.
    std::size_t consumed() const noexcept;

    /// After error: why.
    ParseError error() const noexcept;

    /// True once a byte of the request line has been seen: the empty lines
    /// that may come before it are not part of the head (RFC 9112 section
    /// 2.2).
    bool begun() const noexcept {
        return state_ != State::line_start && state_ != State::line_start_lf;
    }

    /// After complete: the head; its views point into the buffer given to
    /// the last parse() call.
    const RequestHead& head() const noexcept;

    /// Forgets everything, ready for the next head.
    void reset();

private:
    // Where the byte-level state machine stands; parse() resumes here.
    enum class State : std::uint8_t {
        line_start,  // before the request line: skipping empty lines
        line_start_lf,
        method,
        target,
        version,
        request_line_end,
        request_line_lf,
        field_start,
        name,
        value_space,
        value,
        value_lf,
        head_end_lf,
        done,
        failed,
    };

    // Offsets into the buffer, never pointers: the buffer may move between
    // calls. 32 bits are enough because a head is refused long before 4 GiB.
    struct FieldOffsets {
        std::uint32_t name_begin, name_end, value_begin, value_end;
    };

    Status suspend(State state, std::size_t at);
    Status fail(ParseError e, std::size_t at);
    Status finish(const char* data, std::size_t end);
    bool check_target(const char* data);
    std::optional<ParseError> interpret_fields(const char* data);
    void group_fields(const char* data);
    void bind(const char* data);

    std::array<FieldOffsets, max_header_fields> offsets_{};
    // Indices into offsets_ of the fields handed out, in their final order.
    std::array<std::uint8_t, max_header_fields> order_{};
    std::array<bool, max_header_fields> dropped_{};
    std::vector<HeaderField> fields_;
    RequestHead head_;
    std::size_t pos_ = 0;
    std::size_t consumed_ = 0;
    std::uint32_t field_count_ = 0;
    std::uint32_t kept_count_ = 0;
    std::uint32_t method_begin_ = 0, method_end_ = 0;
    std::uint32_t target_begin_ = 0, target_end_ = 0;
    std::uint32_t version_begin_ = 0;
    std::uint32_t path_begin_ = 0, path_end_ = 0;
    std::uint32_t query_begin_ = 0, query_end_ = 0;
    std::uint32_t longest_name_ = 0;
    State state_ = State::line_start;
    bool method_is_token_ = true;
    bool path_is_root_ = false;  // absolute form without a path: "/"
    ParseError error_ = ParseError::header_token;
};

}  // namespace tarnwick::http
