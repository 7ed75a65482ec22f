// Character classes of the HTTP grammar that more than one part of the
// connection layer checks.
#pragma once

namespace tarnwick::http {

/// tchar of RFC 9110 section 5.6.2: a byte of a token.
constexpr bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

/// A byte of a field value (RFC 9110 section 5.5): HTAB, SP, visible ASCII
/// and obs-text.
constexpr bool is_field_value_char(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

}  // namespace tarnwick::http
