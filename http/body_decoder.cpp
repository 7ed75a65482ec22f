#include "http/body_decoder.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "http/grammar.hpp"

namespace tarnwick::http {

BodyDecoder BodyDecoder::with_length(std::uint64_t length) {
    BodyDecoder d;
    d.remaining_ = length;
    if (length == 0) d.status_ = Status::done;
    return d;
}

BodyDecoder BodyDecoder::chunked() {
    BodyDecoder d;
    d.chunked_ = true;
    return d;
}

std::size_t BodyDecoder::consume(std::string_view input) {
    if (status_ != Status::need_more) return 0;
    if (!chunked_) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        remaining_ -= n;
        if (remaining_ == 0) status_ = Status::done;
        return n;
    }
    return consume_chunked(input);
}

// chunked-body = *chunk last-chunk trailer-section CRLF (RFC 9112 section 7.1).
std::size_t BodyDecoder::consume_chunked(std::string_view input) {
    std::size_t i = 0;
    auto fail = [&] {
        status_ = Status::error;
        return i;
    };
    while (i < input.size()) {
        char c = input[i];
        switch (state_) {
            case State::size: {
                int v = hex_value(c);
                if (v >= 0) {
                    if (remaining_ > (UINT64_MAX >> 4)) return fail();
                    remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(v);
                    size_digits_ = true;
                    ++i;
                    break;
                }
                if (!size_digits_) return fail();
                if (c == ' ' || c == '\t') {
                    state_ = State::size_ws;
                } else if (c == ';') {
                    state_ = State::extension;
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else {
                    return fail();
                }
                ++i;
                break;
            }
            case State::size_ws:
                if (c == ';') {
                    state_ = State::extension;
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c != ' ' && c != '\t') {
                    return fail();
                }
                ++i;
                break;
            case State::extension:
                // Extensions carry nothing we use; only their size is bounded.
                if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') ||
                           ++extension_bytes_ >= max_chunk_extensions) {
                    return fail();
                }
                ++i;
                break;
            case State::size_lf:
                if (c != '\n') return fail();
                ++i;
                size_digits_ = false;
                state_ = remaining_ == 0 ? State::trailer_line_start : State::data;
                break;
            case State::data: {
                auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - i));
                i += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::data_cr;
                break;
            }
            case State::data_cr:
                if (c != '\r') return fail();
                ++i;
                state_ = State::data_lf;
                break;
            case State::data_lf:
                if (c != '\n') return fail();
                ++i;
                state_ = State::size;
                break;
            case State::trailer_line_start:
                if (c == '\r') {
                    state_ = State::end_lf;
                    ++i;
                    break;
                }
                if (++trailer_fields_ >= max_trailer_fields) return fail();
                state_ = State::trailer_name;
                trailer_name_bytes_ = 0;
                [[fallthrough]];
            case State::trailer_name:
                // A trailer is a field line (RFC 9112 section 7.1.2): a token,
                // a colon, a value. Anything else, such as a request line,
                // ends the body as broken rather than being skipped over.
                if (c == ':' && trailer_name_bytes_ > 0) {
                    state_ = State::trailer_value;
                } else if (is_token_char(static_cast<unsigned char>(c))) {
                    ++trailer_name_bytes_;
                } else {
                    return fail();
                }
                if (++trailer_bytes_ >= max_trailer_bytes) return fail();
                ++i;
                break;
            case State::trailer_value:
                if (c == '\r') {
                    state_ = State::trailer_lf;
                } else if (!is_field_value_char(static_cast<unsigned char>(c))) {
                    return fail();
                }
                if (++trailer_bytes_ >= max_trailer_bytes) return fail();
                ++i;
                break;
            case State::trailer_lf:
                if (c != '\n') return fail();
                if (++trailer_bytes_ >= max_trailer_bytes) return fail();
                ++i;
                state_ = State::trailer_line_start;
                break;
            case State::end_lf:
                if (c != '\n') return fail();
                ++i;
                status_ = Status::done;
                return i;
        }
    }
    return i;
}

}  // namespace tarnwick::http
