/*
 * Serves a file by name as a streamed response. Opening and examining run on the blocking pool,
 * and the coroutine turns the result into a body, a built-in resource or a 404. A file that opens
 * wins over a built-in resource of the same name, which is only a fallback.
 */
#include "src/file_serving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/console.hpp"
#include "src/os_error.hpp"
#include "src/resources.hpp"
#include "src/responses.hpp"
#include "src/run_blocking.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t chunk_size = 4096;

/// A body read from an open file, which it owns and closes.
class FileBody final : public http::BodyStream {
public:
    explicit FileBody(int fd) : fd_(fd) {}
    ~FileBody() override { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    // The end of the file is an empty chunk without an error; a failed read is an empty chunk with
    // the error set. A short read shrinks the chunk to the bytes received.
    Chunk read() override {
        Chunk chunk;
        chunk.data.resize(chunk_size);
        for (;;) {
            ssize_t n = ::read(fd_, chunk.data.data(), chunk.data.size());
            if (n >= 0) {
                chunk.data.resize(static_cast<std::size_t>(n));
                return chunk;
            }
            if (errno != EINTR) {
                chunk.data.clear();
                chunk.error = last_os_error();
                return chunk;
            }
        }
    }

private:
    int fd_;
};

/// What opening and examining a file gave.
struct Opened {
    // Zero or more only when both errors are clear; whoever receives it must then close it.
    int fd = -1;
    std::error_code open_error;
    std::error_code stat_error;
    std::uint64_t size = 0;
};

Opened open_and_examine(const std::string& name) {
    Opened o;
    // c_str() would end at the NUL, so "a\0b" would open "a".
    if (name.find('\0') != std::string::npos) {
        o.open_error = os_error(EINVAL);
        return o;
    }
    o.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) {
        o.open_error = last_os_error();
        return o;
    }
    struct stat st {};
    if (::fstat(o.fd, &st) != 0) {
        // Saved before the close, which may overwrite errno.
        o.stat_error = last_os_error();
        ::close(o.fd);
        o.fd = -1;
        return o;
    }
    o.size = static_cast<std::uint64_t>(st.st_size);
    return o;
}

}  // namespace

asio::awaitable<http::Response> serve_file(std::string name, BlockingPool& pool) {
    // The task holds a reference to name, which lives in this coroutine's frame and so outlasts
    // the wait.
    auto opened = co_await run_blocking(pool, [&name] { return open_and_examine(name); });
    // The background task itself failed, so there is no Opened to look at.
    if (!opened) {
        if (auto builtin = builtin_resource(name)) co_return bytes_response(*builtin);
        console::err("ERROR: Unable to open file " + name + ".\n" +
                     background_task_failed().message() + "\n");
        co_return not_found_response();
    }
    if (opened->open_error) {
        if (auto builtin = builtin_resource(name)) co_return bytes_response(*builtin);
        console::err("ERROR: Unable to open file " + name + ".\n" +
                     short_error_text(opened->open_error) + "\n");
        co_return not_found_response();
    }
    // No built-in fallback here: the file did open, and its descriptor is already closed.
    if (opened->stat_error) {
        console::err("ERROR: Unable to get metadata for file " + name + ".\n" +
                     short_error_text(opened->stat_error) + "\n");
        co_return not_found_response();
    }
    http::Response response;
    response.headers.append("content-length", std::to_string(opened->size));
    // Ownership of the descriptor passes to the body, which closes it when destroyed.
    response.body = std::make_unique<FileBody>(opened->fd);
    co_return response;
}

}  // namespace tarnwick
