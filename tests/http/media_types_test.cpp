#include "http/media_types.hpp"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

constexpr std::string_view table =
    "# comment line with text/fake fake\n"
    "application/octet-stream\n"
    "text/plain\t\t\ttxt text   # trailing comment md\n"
    "text/html\t\t\t\thtml htm\r\n"
    "image/png\t\t\t\tpng\n"
    "application/gzip\t\tgz\n"
    "application/x-duplicate\ttxt\n"
    "text/x-Mixed\t\tMiX\n"
    "   \n"
    "notatype\t\tbad\n"
    "/nosubtype\t\tbad2\n";

TEST(MediaTypes, LooksUpByTheLastExtension) {
    const MediaTypes types = MediaTypes::parse(table);
    struct Case {
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {"notes.txt", "text/plain; charset=utf-8"},
        {"notes.text", "text/plain; charset=utf-8"},
        {"/srv/www/index.html", "text/html; charset=utf-8"},
        {"page.htm", "text/html; charset=utf-8"},
        {"logo.png", "image/png"},
        {"LOGO.PNG", "image/png"},
        {"archive.tar.gz", "application/gzip"},
        {"mixed.mix", "text/x-Mixed; charset=utf-8"},
        // No extension, or one the table does not hold.
        {"README", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"dir.png/README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"notes.md", "application/octet-stream"},
        {"comment.fake", "application/octet-stream"},
        {"weird.bad", "application/octet-stream"},
        {"weird.bad2", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(types.content_type(c.name), c.expected) << c.name;
}

TEST(MediaTypes, FirstTypeOfAnExtensionWins) {
    EXPECT_EQ(MediaTypes::parse(table).content_type("a.txt"), "text/plain; charset=utf-8");
}

TEST(MediaTypes, EmptyTableKnowsNothing) {
    const MediaTypes types = MediaTypes::parse("");
    EXPECT_EQ(types.size(), 0u);
    EXPECT_EQ(types.content_type("a.txt"), unknown_media_type);
}

TEST(MediaTypes, CharsetOnlyForText) {
    EXPECT_EQ(content_type_value("text/css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_value("TEXT/CSS"), "TEXT/CSS; charset=utf-8");
    EXPECT_EQ(content_type_value("image/svg+xml"), "image/svg+xml");
    EXPECT_EQ(content_type_value("application/text"), "application/text");
}

TEST(MediaTypes, ReadsTheSystemTable) {
    // The table that the server reads at start-up, when this machine has it.
    FILE* f = std::fopen("/etc/mime.types", "rb");
    if (!f) GTEST_SKIP() << "/etc/mime.types is not installed";
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    const MediaTypes types = MediaTypes::parse(text);
    EXPECT_EQ(types.content_type("a.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(types.content_type("a.html"), "text/html; charset=utf-8");
    EXPECT_EQ(types.content_type("a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(types.content_type("a.png"), "image/png");
    EXPECT_EQ(types.content_type("a.pdf"), "application/pdf");
}

}  // namespace
}  // namespace tarnwick::http
