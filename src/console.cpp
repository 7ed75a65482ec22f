#include "src/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarnwick::console {
namespace {

// One lock per stream: a line is written by a loop of write(2) calls that must
// not interleave with another thread's line.
std::mutex out_mutex;
std::mutex err_mutex;

void write_all(int fd, std::mutex& m, std::string_view text) {
    std::lock_guard lock(m);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console is not worth failing a request for
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void out(std::string_view line) { write_all(STDOUT_FILENO, out_mutex, line); }
void err(std::string_view line) { write_all(STDERR_FILENO, err_mutex, line); }

}  // namespace tarnwick::console
