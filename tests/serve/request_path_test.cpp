// Percent-decoding and trimming of request paths.
#include "serve/request_path.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
    struct Case {
        const char* name;
        std::string_view input;
        std::string_view expected;
    };
    // A percent sign that does not start a complete escape is kept, and scanning resumes at the
    // very next character, so "/%%41" gives "/%A". Decoded output is not scanned again: in
    // "/%252e" the "%25" becomes "%" and the "2e" after it stays text. The NUL row gives its
    // length, 4, because a view built from the bare literal would end at the NUL.
    const Case cases[] = {
        {"plain", "/docs/a.txt", "/docs/a.txt"},
        {"upper and lower hex", "/%41%62%2e", "/Ab."},
        {"percent at the end", "/100%", "/100%"},
        {"one digit at the end", "/a%4", "/a%4"},
        {"not hex", "/a%zz", "/a%zz"},
        {"percent before an escape", "/%%41", "/%A"},
        {"plus stays", "/a+b", "/a+b"},
        {"encoded slash and dots", "/%2e%2E%2f", "/../"},
        {"nul", "/a%00b", std::string_view("/a\0b", 4)},
        {"high bytes", "/%C3%BC%ff", "/\xC3\xBC\xFF"},
        {"no double decoding", "/%252e", "/%2e"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.expected) << c.name;
    }
}

TEST(TrimRequestPath, DropsLeadingDotsAndSlashesAndTrailingSlashes) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Only the ends are trimmed, so a ".." behind a first name survives, as in "a/../../x". The
    // leading run goes character by character, which is why "/.hidden" loses its dot.
    const Case cases[] = {
        {"/", ""},
        {"/sub/", "sub"},
        {"/sub", "sub"},
        {"/../notes.txt", "notes.txt"},
        {"/./notes.txt", "notes.txt"},
        {"/.hidden", "hidden"},
        {"/sub/.hidden", "sub/.hidden"},
        {"/a/../../x", "a/../../x"},
        {"/./.././/", ""},
        {"//a//", "a"},
        {"/\\..\\x", "\\..\\x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_request_path(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace tarnwick
