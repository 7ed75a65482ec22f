#include "base/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ConsoleText, ControlsSeparatorsAndBytesThatAreNotTextAreEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"docs/readme.txt", "docs/readme.txt"},
        {"", ""},
        // A line break cannot end the line or start a forged one.
        {"a\nFull path: /etc", "a\\x0aFull path: /etc"},
        {"a\r\nb", "a\\x0d\\x0ab"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7f"},
        // C1 controls: CSI (U+009B) starts an escape sequence in many
        // terminals, NEL (U+0085) breaks a line in some log viewers. Each
        // byte of the character is shown, so the text tells U+0085 apart
        // from a lone byte 0x85.
        {"x\xc2\x9b"
         "31mRED",
         "x\\xc2\\x9b31mRED"},
        {"\xc2\x85"
         "forged",
         "\\xc2\\x85forged"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        // Line and paragraph separators end a line for many viewers too.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
        // Their neighbours are ordinary text.
        {"\xc2\xa0\xc2\xbf\xe2\x80\xa7\xe2\x80\xb0", "\xc2\xa0\xc2\xbf\xe2\x80\xa7\xe2\x80\xb0"},
        // The bidirectional controls reorder what a viewer shows: U+061C,
        // U+200E and U+200F, U+202A to U+202E, U+2066 to U+2069.
        {"\xd8\x9c"
         "a\xe2\x80\x8e"
         "b\xe2\x80\x8f",
         "\\xd8\\x9ca\\xe2\\x80\\x8eb\\xe2\\x80\\x8f"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
        {"txt.\xe2\x81\xa6"
         "exe\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "txt.\\xe2\\x81\\xa6exe\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // Their neighbours are ordinary text.
        {"\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // A quote cannot close the field and open a forged one, and a
        // backslash in a name cannot pass for an escape.
        {"a\" requested path \"b", "a\\x22 requested path \\x22b"},
        {"a\\x0ab", "a\\x5cx0ab"},
        // Other printable text is kept as it is, UTF-8 included.
        {"a'b ~{}", "a'b ~{}"},
        {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8 are shown one by one, whatever follows.
        {"a\xff"
         "b",
         "a\\xffb"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
        {"\xc0\xaf\n", "\\xc0\\xaf\\x0a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xc2", "\\xc2"},
    };
    for (const Case& c : cases) {
        std::string out = "prefix ";
        append_console_text(out, c.in);
        EXPECT_EQ(out, "prefix " + c.out) << "input of " << c.in.size() << " bytes";
    }
}

// Long printable runs are checked in blocks: a byte to escape is found in
// any position of a block and of the tail, beside the edges of the
// printable range and the neighbours of the quote and the backslash.
TEST(ConsoleText, FindsTheByteToEscapeAnywhereInALongText) {
    for (const char fill : {'~', '!', '#', '[', ']'}) {
        const std::string plain = ' ' + std::string(18, fill);
        std::string out;
        append_console_text(out, plain);
        EXPECT_EQ(out, plain);
        for (unsigned char bad :
             std::initializer_list<unsigned char>{0x00, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0xff}) {
            for (std::size_t at = 0; at < plain.size(); ++at) {
                std::string in = plain;
                in[at] = static_cast<char>(bad);
                std::string expected = in;
                static constexpr char hex[] = "0123456789abcdef";
                expected.replace(at, 1, std::string("\\x") + hex[bad >> 4] + hex[bad & 15]);
                out.clear();
                append_console_text(out, in);
                EXPECT_EQ(out, expected) << "byte " << int(bad) << " at " << at << " in " << fill;
            }
        }
    }
}

TEST(Utf8, SequenceLengthsAndValidity) {
    // A well-formed sequence gives its length; an ill-formed one, negated,
    // the length of its maximal ill-formed subpart (what one U+FFFD stands
    // for in a lossy conversion).
    struct Case {
        const char* name;
        std::string_view bytes;
        int front;   // utf8_sequence_length of the bytes
        bool valid;  // is_valid_utf8 of the bytes
    };
    const Case cases[] = {
        {"ascii", "abc", 1, true},
        {"nul", std::string_view("\0", 1), 1, true},
        {"two-byte", "\xC3\xBC", 2, true},
        {"en dash", "\xE2\x80\x93z", 3, true},
        {"four-byte", "\xF0\x9F\x94\x92", 4, true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true},
        {"lone continuation", "\x80", -1, false},
        {"truncated at end", "\xE2\x80", -2, false},
        {"truncated before ASCII", "\xE2\x80z", -2, false},
        {"overlong slash", "\xC0\xAF", -1, false},
        {"overlong three-byte", "\xE0\x80\xAF", -1, false},
        {"surrogate", "\xED\xA0\x80", -1, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", -1, false},
        {"lead byte F5", "\xF5\x80\x80\x80", -1, false},
        {"latin-1 byte", "\xE9t\xE9", -1, false},
        {"valid then broken", "a\xC3", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.bytes), c.front) << c.name;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
    EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace tarnwick
