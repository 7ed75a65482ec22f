#include "platform/console_output.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/direct_call.hpp"

namespace tarnwick::platform {

// A write of at most PIPE_BUF bytes is kept whole by the kernel against
// other writers on a pipe, a terminal, a regular file or /dev/null.
const std::size_t whole_write_size = PIPE_BUF;

std::string_view write_some(StandardStream stream, std::string_view bytes) noexcept {
    const int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        const ssize_t n = direct::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        break;
    }
    return bytes;
}

}  // namespace tarnwick::platform
