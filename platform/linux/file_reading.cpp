#include "platform/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/error_text.hpp"
#include "platform/file_handle.hpp"

namespace tarnwick::platform {

std::error_code read_whole_file(const char* path, std::string& content) {
    content.clear();
    const FileHandle file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return last_error();
    try {
        struct stat st {};
        if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            content.reserve(static_cast<std::size_t>(st.st_size));
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(file.get(), buf, sizeof buf);
            if (n > 0) {
                content.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return {};
            } else if (errno != EINTR) {
                return last_error();
            }
        }
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace tarnwick::platform
