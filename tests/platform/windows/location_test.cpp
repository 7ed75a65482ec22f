// Resolution on the system itself: the names, drives, climbs and servers
// that a request path can carry, against a real served folder.
#include "platform/location.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/wide_text.hpp"
#include "scratch_folder.hpp"

namespace tarnwick::platform {
namespace {

using Outcome = Resolution::Outcome;

constexpr int invalid_name = ERROR_INVALID_NAME;
constexpr int not_found = ERROR_FILE_NOT_FOUND;

// The served folder "srv" with a few files, a sibling "srv2" and a file
// beside them.
class Served : public testing::Test {
protected:
    Served() {
        scratch.folder(L"srv\\sub");
        scratch.folder(L"srv\\.git");
        scratch.folder(L"srv2");
        scratch.file(L"srv\\a.txt", "a");
        scratch.file(L"srv\\sub\\b.txt", "bb");
        scratch.file(L"srv\\sub\\.hidden", "hidden below the top");
        scratch.file(L"srv\\.git\\config", "secret");
        scratch.file(L"srv\\.env", "secret");
        scratch.file(L"srv\\caf\u00e9.txt", "caf\xc3\xa9");
        scratch.file(L"srv\\longfilename_here.txt", "long");
        scratch.file(L"srv2\\x.txt", "x");
        scratch.file(L"outside.txt", "outside");
    }

    // The final path of something under the scratch folder, as resolution
    // shows it.
    std::string final_path(std::wstring_view relative) const {
        const HANDLE h = ::CreateFileW((scratch.path() / relative).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        wchar_t buffer[4096];
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer, 4096, 0);
        ::CloseHandle(h);
        return to_utf8(std::wstring_view(buffer, n));
    }

    Resolution resolve(std::string_view relative) const {
        return resolve_location(scratch.utf8(L"srv"), relative);
    }

    ScratchFolder scratch;
};

struct Row {
    const char* request;  // the request path, before decoding
    std::string relative;
    Outcome outcome;
    int error = 0;                   // for missing
    const wchar_t* found = nullptr;  // for inside: what it is, below the scratch folder
};

TEST_F(Served, RequestPathsLeadInsideOrNowhere) {
    const std::vector<Row> rows = {
        {"/", "", Outcome::inside, 0, L"srv"},
        {"/a.txt", "a.txt", Outcome::inside, 0, L"srv\\a.txt"},
        {"/A.TXT", "A.TXT", Outcome::inside, 0, L"srv\\a.txt"},
        {"/sub/b.txt", "sub/b.txt", Outcome::inside, 0, L"srv\\sub\\b.txt"},
        {"/sub%5cb.txt", "sub\\b.txt", Outcome::inside, 0, L"srv\\sub\\b.txt"},
        {"/sub/../a.txt", "sub/../a.txt", Outcome::inside, 0, L"srv\\a.txt"},
        // Win32 takes ".." by its text, whatever stands before it.
        {"/nothing/../a.txt", "nothing/../a.txt", Outcome::inside, 0, L"srv\\a.txt"},
        {"/sub/.hidden", "sub/.hidden", Outcome::inside, 0, L"srv\\sub\\.hidden"},
        {"/caf%C3%A9.txt", "caf\xc3\xa9.txt", Outcome::inside, 0, L"srv\\caf\u00e9.txt"},
        {"/nothing", "nothing", Outcome::missing, not_found},
        {"/sub/nothing", "sub/nothing", Outcome::missing, not_found},
        // Climbs, with either separator.
        {"/../outside.txt", "../outside.txt", Outcome::outside},
        {"/..%5coutside.txt", "..\\outside.txt", Outcome::outside},
        {"/..%5c..%5c..%5c..%5c..%5c..%5c..%5cwindows%5cwin.ini",
         "..\\..\\..\\..\\..\\..\\..\\windows\\win.ini", Outcome::outside},
        {"/../srv2/x.txt", "../srv2/x.txt", Outcome::outside},
        {"/..", "..", Outcome::outside},
        {"/../nothing", "../nothing", Outcome::missing, not_found},
        // Drives, roots and servers of their own are never opened.
        {"/C:/Windows/win.ini", "C:/Windows/win.ini", Outcome::outside},
        {"/C:%5cWindows%5cwin.ini", "C:\\Windows\\win.ini", Outcome::outside},
        {"/Z:/etc/passwd", "Z:/etc/passwd", Outcome::outside},
        {"/c:win.ini", "c:win.ini", Outcome::outside},
        {"/%5cwindows%5cwin.ini", "\\windows\\win.ini", Outcome::outside},
        {"/%5c%5cserver%5cshare%5cx", "\\\\server\\share\\x", Outcome::outside},
        {"/%5c%5c?%5cC:%5cwindows", "\\\\?\\C:\\windows", Outcome::outside},
        {"/%5c%5c.%5cNUL", "\\\\.\\NUL", Outcome::outside},
        // Devices in any component.
        {"/CON", "CON", Outcome::missing, invalid_name},
        {"/nul", "nul", Outcome::missing, invalid_name},
        {"/aux.txt", "aux.txt", Outcome::missing, invalid_name},
        {"/sub/PRN", "sub/PRN", Outcome::missing, invalid_name},
        {"/COM1", "COM1", Outcome::missing, invalid_name},
        {"/lpt9.log", "lpt9.log", Outcome::missing, invalid_name},
        {"/con%20.txt", "con .txt", Outcome::missing, invalid_name},
        {"/CONIN$", "CONIN$", Outcome::missing, invalid_name},
        {"/COM%C2%B9", "COM\xc2\xb9", Outcome::missing, invalid_name},
        {"/NUL/a.txt", "NUL/a.txt", Outcome::missing, invalid_name},
        // Alternate data streams.
        {"/a.txt::$DATA", "a.txt::$DATA", Outcome::missing, invalid_name},
        {"/a.txt:stream", "a.txt:stream", Outcome::missing, invalid_name},
        {"/sub:x/b.txt", "sub:x/b.txt", Outcome::missing, invalid_name},
        // Names that Win32 would strip to another name.
        {"/a.txt.", "a.txt.", Outcome::missing, invalid_name},
        {"/a.txt%20", "a.txt ", Outcome::missing, invalid_name},
        {"/sub./b.txt", "sub./b.txt", Outcome::missing, invalid_name},
        {"/...", "...", Outcome::missing, invalid_name},
        {"/.env.", ".env.", Outcome::missing, invalid_name},
        // Wildcards, forbidden characters, controls, NUL, bytes that are not UTF-8.
        {"/a*", "a*", Outcome::missing, invalid_name},
        {"/a%3F.txt", "a?.txt", Outcome::missing, invalid_name},
        {"/a%3Cb", "a<b", Outcome::missing, invalid_name},
        {"/a%22b", "a\"b", Outcome::missing, invalid_name},
        {"/a%01", "a\x01", Outcome::missing, invalid_name},
        {"/a%00b", std::string("a\0b", 3), Outcome::missing, invalid_name},
        {"/%FF", "\xff", Outcome::missing, ERROR_NO_UNICODE_TRANSLATION},
        // Dot names at the top, by any path.
        {"/.env", ".env", Outcome::missing, not_found},
        {"/.git/config", ".git/config", Outcome::missing, not_found},
        {"/sub/../.git", "sub/../.git", Outcome::missing, not_found},
    };
    const std::string root = final_path(L"srv");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const Resolution r = resolve(row.relative);
        ASSERT_EQ(r.outcome, row.outcome);
        if (row.outcome == Outcome::missing) {
            EXPECT_EQ(r.error.value(), row.error);
        }
        if (row.outcome != Outcome::inside) continue;
        const Location& location = r.location;
        EXPECT_EQ(location.path, final_path(row.found));
        EXPECT_EQ(location.path.substr(0, location.root_length), root);
        EXPECT_TRUE(location.opened);
        EXPECT_FALSE(location.open_error);
        EXPECT_EQ(location.facts.kind,
                  row.relative.empty() ? LocationKind::folder : LocationKind::file);
    }
}

// A short 8.3 name opens the file of the long one, and the final path says
// the long one: what containment and the dot-name rule look at.
TEST_F(Served, ShortNamesResolveToTheLongPath) {
    const auto short_name = [this](std::wstring_view relative) {
        wchar_t buffer[4096];
        const DWORD n =
            ::GetShortPathNameW((scratch.path() / relative).c_str(), buffer, std::size(buffer));
        EXPECT_GT(n, 0u);
        const std::wstring full(buffer, n);
        return to_utf8(full.substr(full.rfind(L'\\') + 1));
    };
    const std::string file = short_name(L"srv\\longfilename_here.txt");
    ASSERT_NE(file, "longfilename_here.txt");
    const Resolution r = resolve(file);
    ASSERT_EQ(r.outcome, Outcome::inside);
    EXPECT_EQ(r.location.path, final_path(L"srv\\longfilename_here.txt"));

    const std::string git = short_name(L"srv\\.git");
    if (git != ".git") {
        const Resolution hidden = resolve(git + "/config");
        ASSERT_EQ(hidden.outcome, Outcome::missing);
        EXPECT_EQ(hidden.error.value(), not_found);
    }
}

TEST_F(Served, FactsComeFromTheOpenFile) {
    const Resolution r = resolve("sub/b.txt");
    ASSERT_EQ(r.outcome, Outcome::inside);
    const FileFacts& facts = r.location.facts;
    EXPECT_EQ(facts.kind, LocationKind::file);
    EXPECT_EQ(facts.size, 2u);
    FILETIME written{};
    const HANDLE h =
        ::CreateFileW((scratch.path() / L"srv\\sub\\b.txt").c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::GetFileTime(h, nullptr, nullptr, &written);
    ::CloseHandle(h);
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    EXPECT_EQ(facts.modified_seconds, (ticks - 116'444'736'000'000'000) / 10'000'000);
    EXPECT_EQ(facts.modified_nanoseconds, (ticks % 10'000'000) * 100);

    // The same object by another name has the same number.
    const Resolution again = resolve("sub/../sub/B.TXT");
    ASSERT_EQ(again.outcome, Outcome::inside);
    EXPECT_EQ(again.location.facts.file_id, facts.file_id);
    EXPECT_EQ(again.location.facts.device, facts.device);
}

TEST_F(Served, TheServedFolderMayBeRelativeOrEndInASeparator) {
    struct CurrentFolder {
        explicit CurrentFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
        ~CurrentFolder() {
            std::error_code ec;
            std::filesystem::current_path(saved, ec);
        }
        std::filesystem::path saved = std::filesystem::current_path();
    };
    const std::string expected = final_path(L"srv\\sub\\b.txt");
    for (const std::string& served :
         {scratch.utf8(L"srv") + "\\", scratch.utf8(L"srv") + "/", scratch.utf8(L"srv\\sub\\..")}) {
        const Resolution r = resolve_location(served, "sub/b.txt");
        ASSERT_EQ(r.outcome, Outcome::inside) << served;
        EXPECT_EQ(r.location.path, expected);
    }
    const CurrentFolder cwd(scratch.path());
    for (const char* served : {"srv", "srv\\", ".\\srv", "srv2\\..\\srv"}) {
        const Resolution r = resolve_location(served, "sub/b.txt");
        ASSERT_EQ(r.outcome, Outcome::inside) << served;
        EXPECT_EQ(r.location.path, expected);
        EXPECT_EQ(resolve_location(served, "../srv2/x.txt").outcome, Outcome::outside) << served;
    }
}

TEST_F(Served, AMissingServedFolderServesNothing) {
    const Resolution r = resolve_location(scratch.utf8(L"gone"), "a.txt");
    ASSERT_EQ(r.outcome, Outcome::missing);
    EXPECT_EQ(r.error.value(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(resolve_location(scratch.utf8(L"gone"), "").outcome, Outcome::missing);
    EXPECT_EQ(resolve_location("", "a.txt").outcome, Outcome::missing);
}

// wine, which runs these tests on Linux, says so in an export of its own.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Beyond MAX_PATH characters, as deep folders give. wine 8 opens such a
// path but cannot tell its final path (GetFinalPathNameByHandleW fails with
// ERROR_MORE_DATA whatever the buffer), and what cannot be placed is refused.
TEST_F(Served, LongPathsResolve) {
    std::wstring relative;
    std::wstring long_path = L"\\\\?\\" + (scratch.path() / L"srv").wstring();
    for (int i = 0; i < 5; ++i) {
        const std::wstring name(60, static_cast<wchar_t>(L'a' + i));
        relative += name + L"\\";
        long_path += L"\\" + name;
        ASSERT_TRUE(::CreateDirectoryW(long_path.c_str(), nullptr));
    }
    ASSERT_GT(long_path.size(), static_cast<std::size_t>(MAX_PATH));
    const Resolution r = resolve(to_utf8(relative + L"..\\" + std::wstring(60, L'e')));
    if (under_wine()) {
        EXPECT_EQ(r.outcome, Outcome::outside);
        return;
    }
    ASSERT_EQ(r.outcome, Outcome::inside) << r.error.value();
    EXPECT_EQ(r.location.facts.kind, LocationKind::folder);
    EXPECT_GT(r.location.path.size(), static_cast<std::size_t>(MAX_PATH));
}

// A file that another program holds without sharing it is still found; it
// is only not open for reading, and the error says why.
TEST_F(Served, AFileHeldByAnotherIsFoundButNotOpen) {
    const HANDLE held = ::CreateFileW((scratch.path() / L"srv\\a.txt").c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Resolution r = resolve("a.txt");
    ::CloseHandle(held);
    ASSERT_EQ(r.outcome, Outcome::inside);
    EXPECT_EQ(r.location.open_error.value(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(r.location.opened);
    EXPECT_EQ(r.location.facts.kind, LocationKind::file);
}

// The names that the program itself chooses are opened as they are, against
// the working folder; only files open.
TEST_F(Served, NamedFilesOpenAsFilesOnly) {
    FileHandle file;
    FileFacts facts;
    ASSERT_FALSE(open_named_file(scratch.utf8(L"srv\\sub\\b.txt"), file, facts));
    EXPECT_TRUE(file);
    EXPECT_EQ(facts.kind, LocationKind::file);
    EXPECT_EQ(facts.size, 2u);
    EXPECT_EQ(open_named_file(scratch.utf8(L"srv\\nothing"), file, facts).value(), not_found);
    EXPECT_FALSE(file);
    EXPECT_TRUE(open_named_file(scratch.utf8(L"srv\\sub"), file, facts));
    EXPECT_FALSE(file);
    EXPECT_EQ(open_named_file(std::string("a\0b", 3), file, facts).value(), invalid_name);
}

}  // namespace
}  // namespace tarnwick::platform
