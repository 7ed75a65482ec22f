#include "base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ConsoleText, ControlCharactersAreEscapedAndBrokenUtf8Replaced) {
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
        // Printable text is kept as it is, backslashes and UTF-8 included.
        {"a\\x0ab ~", "a\\x0ab ~"},
        {"\xc3\xbc\xe2\x82\xac", "\xc3\xbc\xe2\x82\xac"},
        // Each maximal ill-formed subsequence becomes one U+FFFD.
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\xc0\xaf\n", "\xef\xbf\xbd\xef\xbf\xbd\\x0a"},
    };
    for (const Case& c : cases) {
        std::string out = "prefix ";
        append_console_text(out, c.in);
        EXPECT_EQ(out, "prefix " + c.out) << "input of " << c.in.size() << " bytes";
    }
}

}  // namespace
}  // namespace tarnwick
