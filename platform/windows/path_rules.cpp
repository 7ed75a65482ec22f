#include "platform/windows/path_rules.hpp"

#include <array>

namespace tarnwick::platform {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t to_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_upper(a[i]) != to_upper(b[i])) return false;
    return true;
}

// The digits that make COM and LPT names devices: 0 to 9, and the
// superscripts 1, 2 and 3 (U+00B9, U+00B2, U+00B3).
bool is_port_digit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || c == L'\u00b9' || c == L'\u00b2' || c == L'\u00b3';
}

// The characters that Windows allows in no name.
bool is_forbidden_character(wchar_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case L'<':
        case L'>':
        case L':':
        case L'"':
        case L'|':
        case L'?':
        case L'*': return true;
        default: return false;
    }
}

}  // namespace

bool names_own_root(std::wstring_view relative) noexcept {
    if (relative.empty()) return false;
    if (is_separator(relative.front())) return true;
    // A drive letter and a colon: "C:", "C:x" (relative to that drive's own
    // working folder) and "C:\x".
    return relative.size() >= 2 && relative[1] == L':' &&
           ((relative[0] >= L'a' && relative[0] <= L'z') ||
            (relative[0] >= L'A' && relative[0] <= L'Z'));
}

bool is_device_name(std::wstring_view name) noexcept {
    // Win32 looks at the part before the first dot, spaces at its end left out.
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
    static constexpr std::array<std::wstring_view, 6> fixed = {L"CON", L"PRN",    L"AUX",
                                                               L"NUL", L"CONIN$", L"CONOUT$"};
    for (const std::wstring_view device : fixed)
        if (equal_ignoring_case(name, device)) return true;
    return name.size() == 4 &&
           (equal_ignoring_case(name.substr(0, 3), L"COM") ||
            equal_ignoring_case(name.substr(0, 3), L"LPT")) &&
           is_port_digit(name[3]);
}

bool refused_component(std::wstring_view name) noexcept {
    if (name.empty() || name == L"." || name == L"..") return false;
    if (name.back() == L'.' || name.back() == L' ') return true;
    for (const wchar_t c : name)
        if (is_forbidden_character(c)) return true;
    return is_device_name(name);
}

bool has_refused_component(std::wstring_view relative) noexcept {
    for (;;) {
        std::size_t end = 0;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        if (refused_component(relative.substr(0, end))) return true;
        if (end == relative.size()) return false;
        relative.remove_prefix(end + 1);
    }
}

std::wstring join_path(std::wstring_view base, std::wstring_view relative) {
    std::wstring joined;
    joined.reserve(base.size() + 1 + relative.size());
    joined = base;
    // "C:" alone is that drive's own working folder, which "C:a" continues.
    const bool drive_alone = joined.size() == 2 && joined[1] == L':';
    if (!drive_alone && (joined.empty() || !is_separator(joined.back()))) joined.push_back(L'\\');
    for (const wchar_t c : relative) joined.push_back(c == L'/' ? L'\\' : c);
    return joined;
}

bool final_path_contains(std::wstring_view base, std::wstring_view path) noexcept {
    if (base.empty() || !path.starts_with(base)) return false;
    return path.size() == base.size() || base.back() == L'\\' || path[base.size()] == L'\\';
}

bool hidden_below(std::wstring_view base, std::wstring_view path) noexcept {
    std::wstring_view rest = path.substr(base.size());
    if (!rest.empty() && rest.front() == L'\\') rest.remove_prefix(1);
    return !rest.empty() && rest.front() == L'.';
}

}  // namespace tarnwick::platform
