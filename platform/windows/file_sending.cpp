#include "platform/file_sending.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/random_access_file.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/error_text.hpp"

namespace tarnwick::platform {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Each read takes this much at most, and the send that follows it.
constexpr std::uint64_t part_size = 64 * 1024;

}  // namespace

FileRead read_file_at(NativeFile file, std::uint64_t offset, std::span<char> space) noexcept {
    FileRead read;
    // An OVERLAPPED that carries the offset makes ReadFile read there on a
    // handle opened for synchronous reads (and leave the handle's position
    // after the bytes read).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(space.size(), 1u << 30));
    if (!::ReadFile(file, space.data(), size, &got, &at)) {
        const std::error_code error = last_error();
        // Reading at or past the end is the end, not a failure.
        if (error.value() != ERROR_HANDLE_EOF) read.error = error;
    }
    read.bytes = got;
    return read;
}

// TransmitFile would copy in the kernel, but the client editions of Windows
// run at most two of them at a time and queue the rest: two slow clients
// would hold up every other file. Reads and sends of the program's own have
// no such limit.
asio::awaitable<FileSent> send_file_part(asio::generic::stream_protocol::socket& socket,
                                         NativeFile file, std::uint64_t offset,
                                         std::uint64_t count) {
    FileSent sent;
    // A second handle to the same file, opened for overlapped reads that the
    // loop's completion port completes; the caller's handle, its position
    // included, stays as it was.
    const HANDLE overlapped =
        ::ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN);
    if (overlapped == INVALID_HANDLE_VALUE) {
        sent.file_error = last_error();
        co_return sent;
    }
    asio::random_access_file reader(socket.get_executor());
    std::error_code ec;
    reader.assign(overlapped, ec);
    if (ec) {
        ::CloseHandle(overlapped);
        sent.file_error = ec;
        co_return sent;
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::min(count, part_size)));
    while (sent.bytes < count) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - sent.bytes, buffer.size()));
        auto [read_ec, got] = co_await reader.async_read_some_at(
            offset + sent.bytes, asio::buffer(buffer.data(), want), as_result);
        if (read_ec == asio::error::eof || (!read_ec && got == 0)) {
            sent.end_of_file = true;
            break;
        }
        if (read_ec) {
            sent.file_error = read_ec;
            break;
        }
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), got), as_result);
        sent.bytes += written;
        if (write_ec) {
            sent.socket_error = write_ec;
            break;
        }
    }
    co_return sent;
}

}  // namespace tarnwick::platform
