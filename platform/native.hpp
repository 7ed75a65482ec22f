// The operating system's own handles, as this layer's interfaces pass them:
// a file descriptor on Linux; on Windows a kernel object's HANDLE and a
// Winsock SOCKET, named here without <windows.h>.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

#if defined(_WIN32)
/// An open file or folder (HANDLE).
using NativeFile = void*;
/// A socket (SOCKET).
using NativeSocket = std::uintptr_t;
#else
/// An open file or folder (a file descriptor).
using NativeFile = int;
/// A socket (a file descriptor).
using NativeSocket = int;
#endif

}  // namespace tarnwick::platform
