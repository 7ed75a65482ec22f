#include "platform/windows/path_rules.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

TEST(PathRules, NamesOwnRoot) {
    struct Row {
        const wchar_t* relative;
        bool own_root;
    };
    const Row rows[] = {
        {L"", false},
        {L"a.txt", false},
        {L"sub/a.txt", false},
        {L"..\\..\\win.ini", false},  // a climb, which containment decides
        {L"1:x", false},              // no drive letter
        {L"C:", true},
        {L"C:/Windows/win.ini", true},
        {L"z:\\etc\\passwd", true},
        {L"c:x", true},  // relative to drive C:'s own working folder
        {L"\\Windows", true},
        {L"/etc/passwd", true},
        {L"\\\\server\\share\\x", true},
        {L"//server/share", true},
        {L"\\\\?\\C:\\x", true},
        {L"\\\\.\\pipe\\x", true},
        {L"\\??\\C:\\x", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(names_own_root(row.relative), row.own_root) << std::wstring(row.relative).size();
}

TEST(PathRules, RefusesNamesThatWin32OpensAsSomethingElse) {
    struct Row {
        const wchar_t* name;
        bool refused;
    };
    const Row rows[] = {
        // Plain names and path steps.
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"a.txt", false},
        {L".hidden", false},
        {L"a b.txt", false},
        {L"caf\u00e9", false},
        {L"CONSOLE", false},
        {L"COM10", false},
        {L"LPT", false},
        {L"xNUL", false},
        {L"nul_", false},
        {L"COMx", false},
        // Devices, in any case, with or without an extension.
        {L"CON", true},
        {L"con", true},
        {L"Prn", true},
        {L"AUX", true},
        {L"NUL", true},
        {L"nul.txt", true},
        {L"NUL.tar.gz", true},
        {L"con .log", true},
        {L"CONIN$", true},
        {L"conout$", true},
        {L"COM0", true},
        {L"COM1", true},
        {L"com9.log", true},
        {L"LPT1", true},
        {L"lpt9.txt", true},
        {L"COM\u00b9", true},
        {L"LPT\u00b2.x", true},
        {L"COM\u00b3", true},
        // Alternate data streams.
        {L"a.txt::$DATA", true},
        {L"a.txt:secret", true},
        {L"folder:$I30:$INDEX_ALLOCATION", true},
        // Names that Win32 would strip.
        {L"a.txt.", true},
        {L"a.txt ", true},
        {L"...", true},
        {L"a. . .", true},
        // Wildcards, forbidden characters, controls.
        {L"a*", true},
        {L"a?.txt", true},
        {L"a<b", true},
        {L"a>b", true},
        {L"a|b", true},
        {L"a\"b", true},
        {L"a\x01", true},
        {L"\x1f", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(refused_component(row.name), row.refused)
            << "name of " << std::wstring(row.name).size() << " characters, first "
            << static_cast<int>(std::wstring(row.name).empty() ? 0 : row.name[0]);
    }
}

TEST(PathRules, LooksAtEveryComponent) {
    EXPECT_FALSE(has_refused_component(L""));
    EXPECT_FALSE(has_refused_component(L"a/b\\c.txt"));
    EXPECT_FALSE(has_refused_component(L"a/../b/./c"));
    EXPECT_TRUE(has_refused_component(L"a/CON/b"));
    EXPECT_TRUE(has_refused_component(L"a\\b\\nul"));
    EXPECT_TRUE(has_refused_component(L"sub./a"));
    EXPECT_TRUE(has_refused_component(L"a/b.txt:x"));
}

TEST(PathRules, JoinsWithBackslashes) {
    EXPECT_EQ(join_path(L"C:\\srv", L""), L"C:\\srv\\");
    EXPECT_EQ(join_path(L"C:\\srv\\", L""), L"C:\\srv\\");
    EXPECT_EQ(join_path(L"C:/srv/", L"a"), L"C:/srv/a");
    EXPECT_EQ(join_path(L"C:\\srv", L"a/b\\c"), L"C:\\srv\\a\\b\\c");
    EXPECT_EQ(join_path(L"srv", L"../x"), L"srv\\..\\x");
    EXPECT_EQ(join_path(L"C:", L"a"), L"C:a");
    EXPECT_EQ(join_path(L"C:\\", L"a"), L"C:\\a");
}

TEST(PathRules, ContainmentComparesWholeComponents) {
    struct Row {
        const wchar_t* base;
        const wchar_t* path;
        bool inside;
    };
    const Row rows[] = {
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv", true},
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv\\a.txt", true},
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv2", false},
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv2\\a.txt", false},
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\", false},
        {L"\\\\?\\C:\\srv", L"\\\\?\\D:\\srv\\a", false},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\Windows\\win.ini", true},
        {L"\\\\?\\C:\\", L"\\\\?\\D:\\x", false},
        {L"\\\\?\\UNC\\nas\\share", L"\\\\?\\UNC\\nas\\share\\x", true},
        {L"\\\\?\\UNC\\nas\\share", L"\\\\?\\UNC\\nas\\shared", false},
        // The system gives each name in its case on disk, the same each time.
        {L"\\\\?\\C:\\srv", L"\\\\?\\C:\\SRV\\a", false},
        {L"", L"\\\\?\\C:\\srv", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(final_path_contains(row.base, row.path), row.inside)
            << std::wstring(row.path).size();
}

TEST(PathRules, HiddenBelowTheTopOnly) {
    EXPECT_TRUE(hidden_below(L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv\\.git"));
    EXPECT_TRUE(hidden_below(L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv\\.git\\config"));
    EXPECT_TRUE(hidden_below(L"\\\\?\\C:\\", L"\\\\?\\C:\\.env"));
    EXPECT_FALSE(hidden_below(L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv"));
    EXPECT_FALSE(hidden_below(L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv\\a\\.git"));
    EXPECT_FALSE(hidden_below(L"\\\\?\\C:\\srv", L"\\\\?\\C:\\srv\\a.git"));
}

}  // namespace
}  // namespace tarnwick::platform
