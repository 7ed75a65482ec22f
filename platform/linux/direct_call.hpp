// System calls made straight to the kernel, for the few that every request
// makes.
//
// The C library's wrappers of calls that may block (read, write, close, the
// socket calls) are thread cancellation points: each switches the thread's
// cancellation mode on and off around the call, two atomic operations per
// call. No thread of this program is ever cancelled, so the calls on the
// path of every request skip that. Results as the wrappers give them: the
// count (or 0), or -1 with errno set. Every argument that the kernel takes
// as a whole register is passed as one: a narrower one would leave its upper
// half undefined.
//
// Sanitizers watch these calls through the library's functions (the life of
// each descriptor, the bytes each call reads or writes), so builds with them
// keep the library's calls.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

namespace tarnwick::direct {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool through_library = true;
#else
inline constexpr bool through_library = false;
#endif

inline ssize_t read(int fd, void* data, std::size_t size) {
    if constexpr (through_library) return ::read(fd, data, size);
    return ::syscall(SYS_read, fd, data, size);
}

inline ssize_t write(int fd, const void* data, std::size_t size) {
    if constexpr (through_library) return ::write(fd, data, size);
    return ::syscall(SYS_write, fd, data, size);
}

/// preadv2(2) at the file's current position, as offset -1 asks: the kernel
/// takes the offset in two halves, and on a 64-bit system the low one holds
/// all of it.
inline ssize_t read_at_position(int fd, const iovec* parts, int count, int flags) {
    static_assert(sizeof(long) == 8, "the offset's high half would have to be passed");
    if constexpr (through_library) return ::preadv2(fd, parts, count, -1, flags);
    return ::syscall(SYS_preadv2, static_cast<long>(fd), parts, static_cast<long>(count), -1L, 0L,
                     flags);
}

inline int close(int fd) {
    if constexpr (through_library) return ::close(fd);
    return static_cast<int>(::syscall(SYS_close, fd));
}

inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
    if constexpr (through_library) return ::recvmsg(fd, message, flags);
    return ::syscall(SYS_recvmsg, fd, message, flags);
}

/// send(2), which the kernel knows as sendto(2) without an address.
inline ssize_t send(int fd, const void* data, std::size_t size, int flags) {
    if constexpr (through_library) return ::send(fd, data, size, flags);
    return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

}  // namespace tarnwick::direct
