// Windows takes and gives text as UTF-16; the program's text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

/// `text` as UTF-16 in `out`; false, and `out` empty, when `text` is not
/// well-formed UTF-8 (ERROR_NO_UNICODE_TRANSLATION).
bool to_wide(std::string_view text, std::wstring& out);

/// Appends `text` as UTF-8; a lone surrogate, which no UTF-8 can carry,
/// becomes U+FFFD.
void append_utf8(std::string& out, std::wstring_view text);

/// `text` as UTF-8.
std::string to_utf8(std::wstring_view text);

}  // namespace tarnwick::platform
