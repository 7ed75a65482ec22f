// openat2(2), which the C library does not wrap yet.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarnwick {

/// Opens `path` (a relative one against the working directory) with the
/// open(2) `flags`, close-on-exec added, and the `resolve` flags of
/// openat2(2): the descriptor, or -1 with errno set.
inline int open_resolving(const char* path, std::uint64_t flags, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

inline int open_resolving(const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
    return open_resolving(path.c_str(), flags, resolve);
}

}  // namespace tarnwick
