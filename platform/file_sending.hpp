// Sends a part of an open file to a connected socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "platform/native.hpp"

namespace tarnwick::platform {

/// What sending a part of a file achieved.
struct FileSent {
    std::uint64_t bytes = 0;   ///< sent to the socket
    bool end_of_file = false;  ///< the file ended before the bytes asked for
    std::error_code socket_error;
    std::error_code file_error;
};

/// What a read of an open file gave.
struct FileRead {
    std::size_t bytes = 0;  ///< 0 at the end of the file
    std::error_code error;
};

/// Reads up to `space.size()` bytes of the open `file` from `offset` on into
/// `space`; the file's own position afterwards is not to be relied on. It
/// may wait for a disk: callers on an event loop run it on a pool.
FileRead read_file_at(NativeFile file, std::uint64_t offset, std::span<char> space) noexcept;

/// Sends `count` bytes of the open `file` from `offset` on to `socket`,
/// leaving the file's own position as it was. Reading waits for neither the
/// loop nor a thread of its own (on Windows: overlapped reads completed by
/// the loop's I/O completion port, each followed by the send of what it
/// read). Stops at the first error, or where the file ends.
asio::awaitable<FileSent> send_file_part(asio::generic::stream_protocol::socket& socket,
                                         NativeFile file, std::uint64_t offset,
                                         std::uint64_t count);

}  // namespace tarnwick::platform
