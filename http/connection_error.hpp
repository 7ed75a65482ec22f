// The error with which a connection ends, and its diagnostic form.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "http/request_parser.hpp"

namespace tarnwick::http {

/// The kind of a connection error.
enum class ErrorKind : std::uint8_t {
    parse,                    ///< a request head was refused (detail: parse_error)
    parse_h2_preface,         ///< the client opened with the HTTP/2 preface
    incomplete_message,       ///< end of stream inside a head or with a response pending
    header_timeout,           ///< a head begun did not arrive whole in time (answered 408)
    io,                       ///< a socket read failed (cause: os_error)
    body_write,               ///< a socket write failed (cause: os_error)
    shutdown,                 ///< shutting down the sending direction failed (cause: os_error)
    user_body,                ///< a response body stream failed (cause: os_error)
    user_body_write_aborted,  ///< a body ended short (cause: missing_bytes)
    user_unexpected_header,   ///< conflicting framing fields in a response
};

struct ConnectionError {
    ErrorKind kind = ErrorKind::io;
    ParseError parse_error = ParseError::header_token;  ///< for kind parse
    std::error_code os_error;         ///< cause for io, body_write, shutdown, user_body
    std::uint64_t missing_bytes = 0;  ///< cause for user_body_write_aborted
};

/// The diagnostic form: "HttpError(" kind [ "(" detail ... ")" ] [ ", " cause ] ")",
/// for example "HttpError(Parse(Header(Token)))".
std::string describe(const ConnectionError& error);

}  // namespace tarnwick::http
