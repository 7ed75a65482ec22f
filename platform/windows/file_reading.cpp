#include "platform/file_reading.hpp"

#include <windows.h>

#include <new>

#include "platform/error_text.hpp"
#include "platform/file_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace tarnwick::platform {

std::error_code read_whole_file(const char* path, std::string& content) {
    content.clear();
    try {
        std::wstring wide;
        if (!to_wide(path, wide))
            return {static_cast<int>(ERROR_NO_UNICODE_TRANSLATION), std::system_category()};
        // Others may go on reading, writing, renaming or deleting it meanwhile,
        // as on Linux.
        const HANDLE opened = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened == INVALID_HANDLE_VALUE) return last_error();
        const FileHandle file(opened);
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
            content.reserve(static_cast<std::size_t>(size.QuadPart));
        char buf[16384];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return last_error();
            if (n == 0) return {};
            content.append(buf, n);
        }
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace tarnwick::platform
