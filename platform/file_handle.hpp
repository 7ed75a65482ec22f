// An open file or folder with one owner, closed when the owner lets go.
#pragma once

#include <utility>

#include "platform/native.hpp"

namespace tarnwick::platform {

/// Closes `file` (close(2), CloseHandle).
void close_file(NativeFile file) noexcept;

class FileHandle {
public:
    /// What no open file is: -1 on Linux; on Windows the null handle (the
    /// calls that fail with INVALID_HANDLE_VALUE are given this instead).
#if defined(_WIN32)
    static constexpr NativeFile none = nullptr;
#else
    static constexpr NativeFile none = -1;
#endif

    FileHandle() = default;
    explicit FileHandle(NativeFile file) noexcept : file_(file) {}
    FileHandle(FileHandle&& other) noexcept : file_(std::exchange(other.file_, none)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.file_, none));
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    NativeFile get() const noexcept { return file_; }
    explicit operator bool() const noexcept { return file_ != none; }

    /// Gives up ownership without closing.
    NativeFile release() noexcept { return std::exchange(file_, none); }

    void reset(NativeFile file = none) noexcept {
        if (file_ != none) close_file(file_);
        file_ = file;
    }

private:
    NativeFile file_ = none;
};

}  // namespace tarnwick::platform
