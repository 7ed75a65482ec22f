// Response heads and body framing (RFC 9112 sections 4 to 7, RFC 9110
// section 6.6 and 15). Pure functions over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::http {

/// How the body that follows a head is delimited.
enum class Framing : std::uint8_t {
    length,           ///< exactly `length` bytes
    chunked,          ///< chunked transfer coding
    close_delimited,  ///< runs until the connection closes
};

/// What the connection knows when a head is written.
struct HeadContext {
    Version peer_version = Version::http11;  ///< version of the latest request head
    bool keep_alive_disabled = false;        ///< the connection ends after this exchange
    bool head_request = false;               ///< the request's method is HEAD
    std::string_view date;                   ///< the current 29-character date value
};

/// What writing a head decided.
struct HeadOutcome {
    bool cancelled = false;  ///< conflicting framing fields: nothing was written
    Framing framing = Framing::length;
    std::uint64_t length = 0;          ///< when framing is length
    bool last_response = false;        ///< the connection closes after this response
    bool keep_alive_disabled = false;  ///< keep-alive status after the head (may become disabled)
};

/// Appends the status line and header section of `response` to `out` and
/// decides its framing. May change the response's connection field and
/// version as the keep-alive rules say. On cancellation nothing is appended.
HeadOutcome write_response_head(Response& response, const HeadContext& context, std::string& out);

/// The reason phrase for a status code, or "<none>".
std::string_view reason_phrase(std::uint16_t status);

/// Chunked coding: "<size in upper-case hex>\r\n" before a chunk of `size`
/// bytes (size > 0).
void append_chunk_prefix(std::string& out, std::size_t size);
/// "\r\n" after a chunk's data.
inline constexpr std::string_view chunk_suffix = "\r\n";
/// The end of a chunked body.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";
/// After the data of a chunk known to be the last one: its "\r\n" and the
/// end of the body in one piece.
inline constexpr std::string_view chunk_suffix_and_last_chunk = "\r\n0\r\n\r\n";

}  // namespace tarnwick::http
