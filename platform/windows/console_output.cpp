#include "platform/console_output.hpp"

#include <windows.h>

#include <algorithm>

namespace tarnwick::platform {

// Windows promises no write that stays whole against other writers of a
// pipe or console; every line has its stream alone.
const std::size_t whole_write_size = 0;

std::string_view write_some(StandardStream stream, std::string_view bytes) noexcept {
    if (bytes.empty()) return bytes;
    // WriteFile passes the bytes as they are: unlike the C library's text
    // mode it turns no "\n" into "\r\n".
    const HANDLE handle =
        ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) return {};
    bytes.remove_prefix(written);
    return bytes;
}

}  // namespace tarnwick::platform
