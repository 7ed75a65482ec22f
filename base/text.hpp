// Byte-level text helpers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

/// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Length of the well-formed UTF-8 sequence at the front of `bytes` (not
/// empty), or, negated, the length of its maximal ill-formed subpart (at
/// least 1), which a lossy conversion replaces by one U+FFFD (RFC 3629).
int utf8_sequence_length(std::string_view bytes) noexcept;

/// True when `bytes` is well-formed UTF-8 (RFC 3629).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Appends `bytes` to `out` for a console line. Well-formed UTF-8 text is
/// copied, except for the characters that terminals and log viewers act on
/// and those that could forge a part of the line: the C0 and C1 controls
/// (U+0000 to U+001F, U+007F to U+009F), the line and paragraph separators
/// (U+2028, U+2029), the characters with the Bidi_Control property (U+061C,
/// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), the double quote
/// that encloses a field and the backslash that starts an escape. Those, and
/// every byte that is not part of well-formed UTF-8, are written byte by
/// byte as "\x" and two lower-case hexadecimal digits, so that no outside
/// text can end a line early, forge another or a field of it, pass for an
/// escape, reorder what a viewer shows or send escape sequences to a
/// terminal, and the bytes of a name that is not text can still be told
/// apart.
void append_console_text(std::string& out, std::string_view bytes);

}  // namespace tarnwick
