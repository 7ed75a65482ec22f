#include "process/console.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/direct_call.hpp"

namespace tarnwick::console {
namespace {

// A line of at most PIPE_BUF bytes goes out in one write(2), which the kernel
// keeps whole against other writers on a pipe, a terminal, a regular file or
// /dev/null. Such lines share the stream's lock, so request threads do not
// queue behind each other for every line. A longer line can be split by the
// kernel, so it holds the lock alone for all of its writes.
struct Stream {
    int fd;
    std::shared_mutex lock;
};

Stream out_stream{STDOUT_FILENO, {}};
Stream err_stream{STDERR_FILENO, {}};

// Returns the bytes of `text` that are still to be written.
std::string_view write_some(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = direct::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};  // a closed console is not worth failing a request for
        }
        text.remove_prefix(static_cast<size_t>(n));
        break;
    }
    return text;
}

void write_line(Stream& stream, std::string_view text) {
    if (text.size() <= PIPE_BUF) {
        std::shared_lock shared(stream.lock);
        text = write_some(stream.fd, text);
        if (text.empty()) return;
        // Only a full disk or a signal cuts a short line; the rest follows
        // below as soon as the other writers are out of the way.
    }
    std::unique_lock alone(stream.lock);
    while (!text.empty()) text = write_some(stream.fd, text);
}

}  // namespace

void out(std::string_view line) { write_line(out_stream, line); }
void err(std::string_view line) { write_line(err_stream, line); }

}  // namespace tarnwick::console
