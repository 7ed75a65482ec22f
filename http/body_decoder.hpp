// Request body framing (RFC 9112 section 6 and 7.1): decides where a body
// that nobody reads ends, so the bytes after it can be read as the next
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::http {

/// Limits of one chunked body.
inline constexpr std::size_t max_chunk_extensions = 16384;  ///< bytes over the body
inline constexpr std::size_t max_trailer_fields = 100;
inline constexpr std::size_t max_trailer_bytes = 16384;

/// Walks over the bytes of one request body without keeping them.
class BodyDecoder {
public:
    enum class Status : std::uint8_t { need_more, done, error };

    /// A body of exactly `length` bytes.
    static BodyDecoder with_length(std::uint64_t length);
    /// A chunked body.
    static BodyDecoder chunked();

    /// Consumes body bytes from the front of `input`; returns how many it
    /// took. Bytes after the end of the body are not taken.
    std::size_t consume(std::string_view input);

    Status status() const noexcept { return status_; }

private:
    enum class State : std::uint8_t {
        size,
        size_ws,
        extension,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_line_start,
        trailer_name,
        trailer_value,
        trailer_lf,
        end_lf,
    };

    std::size_t consume_chunked(std::string_view input);

    Status status_ = Status::need_more;
    bool chunked_ = false;
    State state_ = State::size;
    bool size_digits_ = false;
    std::uint64_t remaining_ = 0;
    std::size_t extension_bytes_ = 0;
    std::size_t trailer_fields_ = 0;
    std::size_t trailer_bytes_ = 0;
    std::size_t trailer_name_bytes_ = 0;
};

}  // namespace tarnwick::http
