/*
 * Turns the environment a service manager leaves into a count of inherited descriptors or an error
 * text. Checking and marking come first and removal of the variables last, whatever the outcome,
 * so a second call finds no LISTEN_PID and returns 0.
 */
#include "process/socket_activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/os_error.hpp"

namespace tarnwick {
namespace {

// A whole decimal number (sd_listen_fds allows a leading "+" too), nothing
// before or after it.
bool parse_number(std::string_view text, long long& value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // A minus sign still parses, so callers must check the range themselves.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

Result<int, std::string> count_passed_sockets() {
    const char* pid_text = std::getenv("LISTEN_PID");
    if (pid_text == nullptr) return 0;
    long long pid = 0;
    if (!parse_number(pid_text, pid) || pid <= 0)
        return unexpected("LISTEN_PID is not a process id: \"" + std::string(pid_text) + "\"");
    // Decided before LISTEN_FDS is read: a malformed count meant for another process is no error
    // here.
    if (pid != ::getpid()) return 0;

    const char* count_text = std::getenv("LISTEN_FDS");
    if (count_text == nullptr) return 0;
    long long count = 0;
    // The upper bound keeps every descriptor number within int.
    if (!parse_number(count_text, count) || count <= 0 || count > INT_MAX - first_passed_fd)
        return unexpected("LISTEN_FDS is not a positive number of sockets: \"" +
                          std::string(count_text) + "\"");
    // A count of 2 covers descriptors 3 and 4; one that is not open fails F_GETFD and ends the
    // call.
    for (int fd = first_passed_fd; fd < first_passed_fd + count; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
            return unexpected("passed descriptor " + std::to_string(fd) + ": " +
                              detailed_error_text(last_os_error()));
    }
    return static_cast<int>(count);
}

}  // namespace

Result<int, std::string> take_passed_sockets() {
    // Must precede the removals, which would leave nothing to read.
    Result<int, std::string> taken = count_passed_sockets();
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return taken;
}

}  // namespace tarnwick
