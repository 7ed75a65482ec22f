#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <climits>

namespace tarnwick::platform {

bool to_wide(std::string_view text, std::wstring& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int size = static_cast<int>(text.size());
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length);
    return true;
}

void append_utf8(std::string& out, std::wstring_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX / 3)) return;
    const int size = static_cast<int>(text.size());
    // Without WC_ERR_INVALID_CHARS a lone surrogate is written as U+FFFD.
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data() + start, length, nullptr,
                          nullptr);
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    append_utf8(out, text);
    return out;
}

}  // namespace tarnwick::platform
