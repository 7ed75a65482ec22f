#include "serve/links.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "serve/request_path.hpp"

namespace tarnwick {
namespace {

std::string entry_href(std::string_view relative, std::string_view name, bool folder = false,
                       bool debug = false) {
    std::string out = "<a href=\"";
    append_entry_href(out, relative, name, folder, debug);
    return out.substr(9);
}

std::string parent_href(std::string_view relative) {
    std::string out = "x";
    append_parent_href(out, relative);
    return out.substr(1);
}

// What a request for the href decodes to, once the page's character
// references are undone: the bytes of the entry's path.
std::string requested(std::string href) {
    for (auto [entity, text] : {std::pair{"&amp;", "&"}, std::pair{"&#39;", "'"}}) {
        for (std::size_t at; (at = href.find(entity)) != std::string::npos;)
            href.replace(at, std::string_view(entity).size(), text);
    }
    return percent_decode(href);
}

TEST(EntryHref, EncodesWhatClientsWouldChangeAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string_view name;
        std::string_view href;
    };
    const Case cases[] = {
        {"plain", "notes.txt", "/notes.txt"},
        {"marks a path segment may hold", "a-b_c.d~e!$()*+,;=:@", "/a-b_c.d~e!$()*+,;=:@"},
        {"ampersand and apostrophe as references", "R&D it's", "/R&amp;D%20it&#39;s"},
        {"decoded or cut by the server", "50%?#", "/50%25%3F%23"},
        {"an escape in the name stays literal", "%41", "/%2541"},
        {"spaces a browser would trim", " lead and trail ", "/%20lead%20and%20trail%20"},
        {"controls a browser would drop", "tab\tcr\rlf\n", "/tab%09cr%0Dlf%0A"},
        {"backslash a browser turns into /", "back\\slash", "/back%5Cslash"},
        {"HTML and URL delimiters", "\"<script>\"", "/%22%3Cscript%3E%22"},
        {"unsafe marks", "^`{|}[]", "/%5E%60%7B%7C%7D%5B%5D"},
        {"DEL", "del\x7f", "/del%7F"},
        {"UTF-8 kept as text", "\xC3\xBC-\xE2\x82\xAC-\xF0\x9F\x98\x80",
         "/\xC3\xBC-\xE2\x82\xAC-\xF0\x9F\x98\x80"},
        {"C1 controls encoded",
         "a\xC2\x85\xC2\x9F"
         "b\xC2\xA0",
         "/a%C2%85%C2%9Fb\xC2\xA0"},
        {"line and paragraph separators encoded", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7",
         "/%E2%80%A8%E2%80%A9\xE2\x80\xA7"},
        {"bytes that are not UTF-8 keep their value", "a\xFF\xC3(\xE2\x82", "/a%FF%C3(%E2%82"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "/%C0%AF%ED%A0%80"},
        {"a leading dot stays", ".profile", "/.profile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(entry_href("", c.name), c.href);
        EXPECT_EQ(requested(std::string(c.href)), "/" + std::string(c.name));
    }
}

TEST(EntryHref, FoldersEndWithASlashAndThePathComesFirst) {
    struct Case {
        std::string_view relative;
        std::string_view name;
        bool folder;
        std::string_view href;
    };
    const Case cases[] = {
        {"", "docs", true, "/docs/"},
        {"docs", "old", true, "/docs/old/"},
        {"docs/old", "n.txt", false, "/docs/old/n.txt"},
        {"R&D/50%/q?#", "f", false, "/R&amp;D/50%25/q%3F%23/f"},
        {"a b/\xFF", "c d", true, "/a%20b/%FF/c%20d/"},
        {"sub", ".hidden", false, "/sub/.hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(entry_href(c.relative, c.name, c.folder), c.href);
    }
}

// The path comes from the folder's names as a browser resolves them, so an
// entry's href is the same however the request spelled the folder's path.
TEST(EntryHref, DotAndEmptySegmentsOfTheFolderPathAreRemoved) {
    struct Case {
        std::string_view relative;
        std::string_view href;
    };
    const Case cases[] = {
        {"sub/./.", "/sub/f"},
        {"sub/././././././././././././././././.", "/sub/f"},
        {"sub//docs", "/sub/docs/f"},
        {"a/../sub", "/sub/f"},
        {"sub/x/..", "/sub/f"},
        {"a/..", "/f"},
        {"a/../../..", "/f"},
        {"a/b/../../sub/./c/..", "/sub/f"},
        // Only whole "." and ".." segments are dot segments.
        {"a/.../b", "/a/.../b/f"},
        {"..a/b..", "/..a/b../f"},
        {"sub/.hidden", "/sub/.hidden/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(entry_href(c.relative, "f"), c.href);
    }
    // The fixed routes are met wherever the folder turns out to be the top.
    EXPECT_EQ(entry_href("a/..", "logo.png"), "/logo%2Epng");
    // The shared start of all hrefs is made the same way.
    EXPECT_EQ(entry_href_prefix("sub/./x/../."), "/sub/");
    EXPECT_EQ(entry_href_prefix("./.."), "/");
}

TEST(EntryHref, RootFilesNamedLikeFixedRoutesGetOneByteEncoded) {
    struct Case {
        std::string_view relative;
        std::string_view name;
        bool folder;
        bool debug;
        std::string_view href;
    };
    const Case cases[] = {
        {"", "styles.css", false, false, "/styles%2Ecss"},
        {"", "logo.png", false, false, "/logo%2Epng"},
        {"", "favicon.ico", false, false, "/favicon%2Eico"},
        {"", "6b7a71786a.html", false, false, "/6b7a71786a%2Ehtml"},
        {"", "dummy.html", false, true, "/dummy%2Ehtml"},
        {"", "dummy.htm", false, true, "/dummy%2Ehtm"},
        {"", "no_file.html", false, true, "/no_file%2Ehtml"},
        // Without debug the test routes are general routes already.
        {"", "dummy.html", false, false, "/dummy.html"},
        {"", "no_file.html", false, false, "/no_file.html"},
        // A folder's href ends with "/", which no fixed route does.
        {"", "logo.png", true, false, "/logo.png/"},
        // Only the root's names meet the fixed routes.
        {"sub", "logo.png", false, true, "/sub/logo.png"},
        {"", "Logo.png", false, false, "/Logo.png"},
        {"", "logo.png.bak", false, false, "/logo.png.bak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(entry_href(c.relative, c.name, c.folder, c.debug), c.href);
    }
}

TEST(ParentHref, IsTheAbsolutePathOfTheFolderAbove) {
    struct Case {
        std::string_view relative;
        std::string_view href;
    };
    const Case cases[] = {
        {"docs", "/"},
        {"docs/old", "/docs/"},
        {"a/b/c", "/a/b/"},
        {"a//b", "/a/"},
        {"R&D 50%/x", "/R&amp;D%2050%25/"},
        {"\xFF/x", "/%FF/"},
        // Dot names as a browser resolves them.
        {"a/./b", "/a/"},
        {"a/../b/c", "/b/"},
        {"x/..", "/"},
        {"a/../../b", "/"},
        {"...", "/"},
        {"a/.../b", "/a/.../"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(parent_href(c.relative), c.href);
    }
}

}  // namespace
}  // namespace tarnwick
