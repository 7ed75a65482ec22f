// The bytes of console lines, written to standard output or standard error
// exactly as given: UTF-8 as it is, a line's "\n" never turned into "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::platform {

enum class StandardStream : std::uint8_t { output, error };

/// The longest write that the system keeps whole against other writers of
/// the same stream, whatever it is (PIPE_BUF on Linux); 0 where it promises
/// no such thing, and each line must have the stream alone.
extern const std::size_t whole_write_size;

/// Writes what one write call takes of `bytes` to `stream`, retrying when a
/// signal interrupts it, and returns the bytes still to be written. A
/// stream that is closed or fails takes everything: a console that went
/// away is not worth failing a request for.
std::string_view write_some(StandardStream stream, std::string_view bytes) noexcept;

}  // namespace tarnwick::platform
