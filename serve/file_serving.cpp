#include "serve/file_serving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "base/direct_call.hpp"
#include "base/openat2.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "process/console.hpp"
#include "runtime/run_blocking.hpp"
#include "serve/resources.hpp"
#include "serve/responses.hpp"

namespace tarnwick {
namespace {

// Files up to this size are read whole together with opening them, so the
// head and the bytes leave in one write; larger ones go from the file to the
// socket without passing through the process. On the pool the limit is
// higher, because sending from the file would take one more trip there;
// for a cached file a worker thread sends the bytes itself, and above 16 KiB
// that beats copying them through a buffer.
constexpr std::size_t read_ahead_limit = 64 * 1024;
constexpr std::size_t cached_read_ahead_limit = 16 * 1024;
constexpr std::size_t chunk_size = 64 * 1024;

/// Reads up to `size` bytes from `fd`; stops early at the end of the file.
http::BodyStream::Chunk read_chunk(int fd, std::size_t size) {
    http::BodyStream::Chunk chunk;
    chunk.data.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, chunk.data.data() + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (got > 0) break;  // deliver what was read; the error comes back next time
        chunk.data.clear();
        chunk.error = last_os_error();
        return chunk;
    }
    chunk.data.resize(got);
    return chunk;
}

// The page cache's account of a range of a file (cachestat(2), Linux 6.5),
// declared here because older kernel headers lack it.
struct CacheRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct CacheStat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
constexpr long cachestat_syscall = 451;

/// True when the `count` bytes from `offset` on in `fd` are all in the page
/// cache. False when unknown (an older kernel, or a filter that refuses the
/// call): the caller then assumes a disk may be involved.
bool range_cached(int fd, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) return true;
    CacheRange range{offset, count};
    CacheStat stat{};
    if (::syscall(cachestat_syscall, fd, &range, &stat, 0) != 0) return false;
    // The count is of the cached pages that the range touches. Past the end
    // of the file there are usually none; where there are (the tail of a
    // large page after a truncation), sending stops at the end of the file
    // without reading anything.
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t pages = (range.offset + count - 1) / page - range.offset / page + 1;
    return stat.cached == pages;
}

/// A body read from an open file, which it owns.
class FileBody final : public http::BodyStream {
public:
    /// Bytes read ahead with the opening, and then whatever the file holds
    /// after them: read, never sent from the file.
    FileBody(UniqueFd file, std::optional<Chunk> ready)
        : file_(std::move(file)), ready_(std::move(ready)) {}

    /// Sent from the file, on `device`: `length` bytes at most from `start`,
    /// where the file position has been put. `file_systems` tells whether
    /// the device can make sending wait at all.
    FileBody(UniqueFd file, dev_t device, FileSystems& file_systems, std::uint64_t start = 0,
             std::uint64_t length = std::numeric_limits<std::uint64_t>::max())
        : file_(std::move(file)),
          start_(start),
          left_(length),
          device_(device),
          file_systems_(&file_systems) {}

    Chunk read() override {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, left_));
        Chunk chunk = read_chunk(file_.get(), size);
        left_ -= chunk.data.size();
        return chunk;
    }
    std::optional<Chunk> take_ready() override { return std::exchange(ready_, std::nullopt); }
    int file_descriptor() const override { return file_systems_ ? file_.get() : -1; }
    bool file_bytes_cached(std::uint64_t offset, std::uint64_t count) const override {
        // Asked again for every step of a long send: swap switched on
        // meanwhile brings the look at the page cache back.
        if (file_systems_ != nullptr &&
            file_systems_->reads_never_wait(device_, file_.get(), coarse_now_ms()))
            return true;
        return range_cached(file_.get(), start_ + offset, count);
    }

private:
    UniqueFd file_;
    std::optional<Chunk> ready_;
    std::uint64_t start_ = 0;
    std::uint64_t left_ = std::numeric_limits<std::uint64_t>::max();
    dev_t device_ = 0;
    FileSystems* file_systems_ = nullptr;  ///< only for a body sent from the file
};

// The body of a whole file open as `file` on `device`: read on from the
// bytes read ahead when there are some, else sent from the file, which only
// a body that is all in the file can be.
std::unique_ptr<http::BodyStream> whole_file_body(UniqueFd file,
                                                  std::optional<http::BodyStream::Chunk> first,
                                                  dev_t device, FileSystems& file_systems) {
    if (first) return std::make_unique<FileBody>(std::move(file), std::move(first));
    return std::make_unique<FileBody>(std::move(file), device, file_systems);
}

/// What opening and examining a file gave.
struct Opened {
    UniqueFd file;
    std::error_code open_error;
    std::error_code stat_error;
    std::uint64_t size = 0;
    struct stat meta {};                           ///< of the open file
    std::optional<http::BodyStream::Chunk> first;  ///< the whole of a small file
};

Opened open_and_examine(const std::string& name) {
    Opened o;
    if (name.find('\0') != std::string::npos) {
        o.open_error = os_error(EINVAL);
        return o;
    }
    o.file.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!o.file) {
        o.open_error = last_os_error();
        return o;
    }
    struct stat st {};
    if (::fstat(o.file.get(), &st) != 0) {
        o.stat_error = last_os_error();
        o.file.reset();
        return o;
    }
    // A folder opens for reading here, but it has no bytes to send: it is
    // a name that does not open as a file.
    if (S_ISDIR(st.st_mode)) {
        o.open_error = os_error(EISDIR);
        o.file.reset();
        return o;
    }
    o.size = static_cast<std::uint64_t>(st.st_size);
    o.meta = st;
    if (o.size > 0 && o.size <= read_ahead_limit) {
        o.first = read_chunk(o.file.get(), static_cast<std::size_t>(o.size));
    }
    return o;
}

http::Response standard_open_response(UniqueFd file, const struct stat& st, const std::string& name,
                                      FileSystems& file_systems, const AnswerContext& context);

// Up to `size` bytes of the freshly opened `fd` (on `device`) from its
// start, as far as they are in memory already; nothing when the first of
// them is not (or reading fails, which the reads that follow then report).
// A file shorter than `size` gives what it has; the position moves past
// what was read.
std::optional<http::BodyStream::Chunk> read_cached(int fd, std::size_t size, dev_t device,
                                                   FileSystems& file_systems) {
    http::BodyStream::Chunk chunk;
    chunk.data.resize(size);
    // Where the file system cannot read without waiting, the page cache
    // still tells whether a plain read would. Sending from the file instead
    // would cost a write of its own for the head and the same look at the
    // cache.
    auto read_if_cached = [&]() -> ssize_t {
        if (!file_systems.reads_never_wait(device, fd, coarse_now_ms()) &&
            !range_cached(fd, 0, size))
            return -1;
        return direct::read(fd, chunk.data.data(), chunk.data.size());
    };
    ssize_t n;
    if (file_systems.refuses_reads_without_waiting(device)) {
        n = read_if_cached();
    } else {
        iovec iov{chunk.data.data(), chunk.data.size()};
        // It moves the file position as a plain read does.
        n = direct::read_at_position(fd, &iov, 1, RWF_NOWAIT);
        if (n < 0 && errno == EOPNOTSUPP) {
            file_systems.note_refused_read_without_waiting(device);
            n = read_if_cached();
        }
    }
    if (n <= 0) return std::nullopt;
    chunk.data.resize(static_cast<std::size_t>(n));
    return chunk;
}

// The answer for a regular file of `size` bytes on `device`, open as
// `file`, that never waits for a disk. A small file's bytes go along with
// the head when they are all in memory; otherwise the body goes on from the
// file where the read stopped, and whatever still has to come from a disk
// is read or sent on the pool when it is due.
http::Response response_without_waiting(UniqueFd file, std::uint64_t size, dev_t device,
                                        FileSystems& file_systems) {
    std::optional<http::BodyStream::Chunk> first;
    if (size > 0 && size <= cached_read_ahead_limit)
        first = read_cached(file.get(), static_cast<std::size_t>(size), device, file_systems);
    http::Response response;
    response.from_file = true;
    if (first && first->data.size() == size) {
        // All of it is in hand: the file closes now, and the bytes are the
        // whole body. Its length comes first, where the field stands in
        // every file answer, also when the connection adds one of its own.
        response.body = std::move(first->data);
        response.length_leads = true;
        return response;
    }
    response.headers.append("content-length", std::to_string(size));
    response.body = whole_file_body(std::move(file), std::move(first), device, file_systems);
    return response;
}

// What serve_file does as far as it can go without waiting: the name must
// resolve from the kernel's lookup cache. Handing a job to the pool and back
// costs two thread wake-ups, which on a cached file is many times the work
// itself; so the pool is kept for what would really wait. Nothing when a
// step would wait or fails: the pool then does it all again, and reports
// failures with their exact text.
std::optional<http::Response> open_without_waiting(const std::string& name,
                                                   FileSystems& file_systems,
                                                   const AnswerContext& context) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; whatever
    // is not a regular file is left to the pool.
    UniqueFd file(open_resolving(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_CACHED));
    if (!file) return std::nullopt;
    // The metadata of an open file is in memory; this never waits.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (context.standard)
        return standard_open_response(std::move(file), st, name, file_systems, context);
    return response_without_waiting(std::move(file), static_cast<std::uint64_t>(st.st_size),
                                    st.st_dev, file_systems);
}

// The answer of standard HTTP: the bytes that the shaped answer names, from
// the bytes read ahead or from the file position moved to their start.
http::Response standard_file_response(const std::string& name, Opened& opened,
                                      FileSystems& file_systems, const AnswerContext& context) {
    ShapedAnswer shaped =
        shape_answer(*context.request, file_representation(*context.standard, name, opened.meta));
    http::Response response;
    response.status = shaped.status;
    if (!shaped.content) {
        response.headers = std::move(shaped.headers);
        return response;
    }
    const http::ByteRange part = *shaped.content;
    response.headers.append("content-length", std::to_string(part.length));
    for (auto& [field, value] : shaped.headers.entries())
        response.headers.append(field, std::move(value));
    if (opened.first) {
        auto& data = opened.first->data;
        if (!opened.first->error) {
            // Shorter than its size when the file shrank meanwhile.
            const auto read = static_cast<std::uint64_t>(data.size());
            data.erase(0, static_cast<std::size_t>(std::min(part.first, read)));
            data.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(part.length, data.size())));
        }
        response.body = std::make_unique<FileBody>(std::move(opened.file), std::move(opened.first));
        return response;
    }
    // Moving the position of an open regular file waits for nothing.
    if (part.first > 0) ::lseek(opened.file.get(), static_cast<off_t>(part.first), SEEK_SET);
    response.body = std::make_unique<FileBody>(std::move(opened.file), opened.meta.st_dev,
                                               file_systems, part.first, part.length);
    return response;
}

// A file opened without waiting is sent from the file: reading ahead would
// have to read the part asked for, which the send does anyway.
http::Response standard_open_response(UniqueFd file, const struct stat& st, const std::string& name,
                                      FileSystems& file_systems, const AnswerContext& context) {
    Opened opened;
    opened.file = std::move(file);
    opened.size = static_cast<std::uint64_t>(st.st_size);
    opened.meta = st;
    return standard_file_response(name, opened, file_systems, context);
}

http::Response builtin_response(const std::string& name, std::string_view bytes,
                                const AnswerContext& context) {
    if (!context.standard) return bytes_response(bytes);
    ShapedAnswer shaped =
        shape_answer(*context.request, builtin_representation(*context.standard, name, bytes));
    http::Response response;
    response.status = shaped.status;
    response.headers = std::move(shaped.headers);
    if (shaped.content)
        response.body =
            http::StaticBody{bytes.substr(static_cast<std::size_t>(shaped.content->first),
                                          static_cast<std::size_t>(shaped.content->length))};
    return response;
}

http::Response file_response(const std::string& name, Opened& opened, FileSystems& file_systems,
                             const AnswerContext& context) {
    if (context.standard) return standard_file_response(name, opened, file_systems, context);
    http::Response response;
    response.headers.append("content-length", std::to_string(opened.size));
    response.body = whole_file_body(std::move(opened.file), std::move(opened.first),
                                    opened.meta.st_dev, file_systems);
    return response;
}

// The two lines on standard error for a file that is not served.
void report(std::string_view what, const std::string& name, const std::string& cause) {
    std::string line(what);
    append_console_text(line, name);
    line += ".\n";
    line += cause;
    line += '\n';
    console::err(line);
}

asio::awaitable<http::Response> serve_file_on_pool(std::string name, BlockingPool& pool,
                                                   FileSystems& file_systems,
                                                   AnswerContext context) {
    auto opened = co_await run_blocking(pool, [&name] { return open_and_examine(name); });
    if (!opened) {
        if (auto builtin = builtin_resource(name))
            co_return builtin_response(name, *builtin, context);
        report("ERROR: Unable to open file ", name, background_task_failed().message());
        co_return not_found_response();
    }
    if (opened->open_error) {
        if (auto builtin = builtin_resource(name))
            co_return builtin_response(name, *builtin, context);
        report("ERROR: Unable to open file ", name, short_error_text(opened->open_error));
        co_return not_found_response();
    }
    if (opened->stat_error) {
        report("ERROR: Unable to get metadata for file ", name,
               short_error_text(opened->stat_error));
        co_return not_found_response();
    }
    co_return file_response(name, *opened, file_systems, context);
}

}  // namespace

http::Reply serve_file(std::string name, BlockingPool& pool, FileSystems& file_systems,
                       AnswerContext context) {
    if (auto response = open_without_waiting(name, file_systems, context))
        return std::move(*response);
    return serve_file_on_pool(std::move(name), pool, file_systems, context);
}

http::Response serve_open_file(UniqueFd file, const struct stat& metadata,
                               FileSystems& file_systems) {
    return response_without_waiting(std::move(file), static_cast<std::uint64_t>(metadata.st_size),
                                    metadata.st_dev, file_systems);
}

http::Response serve_open_file(UniqueFd file, const struct stat& metadata, const std::string& name,
                               FileSystems& file_systems, AnswerContext context) {
    return standard_open_response(std::move(file), metadata, name, file_systems, context);
}

http::Response unopened_file_response(const std::string& name, std::error_code error) {
    report("ERROR: Unable to open file ", name, short_error_text(error));
    return not_found_response();
}

}  // namespace tarnwick
