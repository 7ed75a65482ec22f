#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick {

int utf8_sequence_length(std::string_view s) noexcept {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        std::uint8_t x = b(static_cast<std::size_t>(i));
        if (x < lo || x > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int n = utf8_sequence_length(bytes.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

void append_hex_escaped(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
}

// A well-formed sequence of two or three bytes that terminals or log viewers
// act on: a C1 control (U+0080 to U+009F, which some terminals read as ESC
// sequences), a line or paragraph separator (U+2028, U+2029), or one of the
// characters with Unicode's Bidi_Control property (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which reorder what a viewer shows.
bool is_unsafe_sequence(std::string_view sequence) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2)
        return (b(0) == 0xC2 && b(1) < 0xA0) || (b(0) == 0xD8 && b(1) == 0x9C);
    if (sequence.size() != 3 || b(0) != 0xE2) return false;
    if (b(1) == 0x80)
        return b(2) == 0x8E || b(2) == 0x8F || b(2) == 0xA8 || b(2) == 0xA9 ||
               (b(2) >= 0xAA && b(2) <= 0xAE);
    return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
}

// A printable ASCII byte that is copied as it is: everything from space to
// "~" but the double quote, which delimits the fields of a line, and the
// backslash, which starts an escape, so that neither can be forged.
constexpr bool copied_as_is(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// True when every byte is copied as it is, as in nearly every path and
// address: eight bytes are checked at a time. Every word test is exact as a
// boolean: a borrow or a carry only crosses into the next byte from a byte
// that fails the test itself.
bool all_copied_as_is(std::string_view bytes) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // A byte of `w` equal to the byte of `pattern`.
    const auto has_byte = [](std::uint64_t w, std::uint64_t pattern) {
        const std::uint64_t x = w ^ pattern;
        return ((x - ones) & ~x & highs) != 0;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        const std::uint64_t del_or_above = ((w + ones) | w) & highs;
        if ((below_space | del_or_above) != 0 || has_byte(w, ones * 0x22) ||
            has_byte(w, ones * 0x5C))
            return false;
    }
    for (; i < bytes.size(); ++i) {
        if (!copied_as_is(static_cast<unsigned char>(bytes[i]))) return false;
    }
    return true;
}

}  // namespace

void append_console_text(std::string& out, std::string_view bytes) {
    if (all_copied_as_is(bytes)) {
        out.append(bytes);
        return;
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A run of bytes copied as they are goes out in one append.
        std::size_t run = i;
        while (run < bytes.size() && copied_as_is(static_cast<unsigned char>(bytes[run]))) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            append_hex_escaped(out, bytes.substr(i, 1));
            ++i;
            continue;
        }
        const int n = utf8_sequence_length(bytes.substr(i));
        const std::string_view sequence = bytes.substr(i, static_cast<std::size_t>(n > 0 ? n : -n));
        if (n > 0 && !is_unsafe_sequence(sequence)) {
            out.append(sequence);
        } else {
            append_hex_escaped(out, sequence);
        }
        i += sequence.size();
    }
}

}  // namespace tarnwick
