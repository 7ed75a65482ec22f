#include "platform/folder_entries.hpp"

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/location.hpp"
#include "scratch_folder.hpp"

namespace tarnwick::platform {
namespace {

FileHandle open_folder(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return FileHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

std::map<std::string, FolderEntry> by_name(std::vector<FolderEntry> entries) {
    std::map<std::string, FolderEntry> named;
    for (FolderEntry& entry : entries) named.emplace(entry.name, std::move(entry));
    return named;
}

TEST(FolderEntries, ListsNamesKindsSizesAndTimes) {
    const ScratchFolder scratch;
    scratch.folder(L"sub");
    scratch.folder(L".git");
    scratch.file(L"a.txt", "abc");
    scratch.file(L"empty", "");
    scratch.file(L".env", "x");
    scratch.file(L"caf\u00e9 \u20ac.txt", std::string(5000, 'z'));
    const FileHandle folder = open_folder(scratch.path());
    ASSERT_TRUE(folder);
    std::vector<FolderEntry> entries;
    ASSERT_FALSE(read_folder_entries(folder.get(), entries));
    const auto named = by_name(entries);
    ASSERT_EQ(entries.size(), 6u);  // "." and ".." left out
    ASSERT_EQ(named.size(), 6u);
    EXPECT_EQ(named.at("sub").facts.kind, LocationKind::folder);
    EXPECT_EQ(named.at(".git").facts.kind, LocationKind::folder);
    EXPECT_EQ(named.at("a.txt").facts.kind, LocationKind::file);
    EXPECT_EQ(named.at("a.txt").facts.size, 3u);
    EXPECT_EQ(named.at("empty").facts.size, 0u);
    EXPECT_EQ(named.at(".env").facts.size, 1u);
    EXPECT_EQ(named.at("caf\xc3\xa9 \xe2\x82\xac.txt").facts.size, 5000u);
    for (const FolderEntry& entry : entries) EXPECT_FALSE(entry.link) << entry.name;

    // The time is the one the file itself reports.
    const Resolution file = resolve_location(scratch.utf8(), "a.txt");
    ASSERT_EQ(file.outcome, Resolution::Outcome::inside);
    EXPECT_EQ(named.at("a.txt").facts.modified_seconds, file.location.facts.modified_seconds);
    EXPECT_EQ(named.at("a.txt").facts.modified_nanoseconds,
              file.location.facts.modified_nanoseconds);
    EXPECT_GT(file.location.facts.modified_seconds, 1'600'000'000);
}

TEST(FolderEntries, AnEmptyFolderHasNone) {
    const ScratchFolder scratch;
    const FileHandle folder = open_folder(scratch.path());
    std::vector<FolderEntry> entries;
    EXPECT_FALSE(read_folder_entries(folder.get(), entries));
    EXPECT_TRUE(entries.empty());
}

// More records than one call returns, and the same again from a handle that
// was read to its end before: each read starts at the folder's beginning.
TEST(FolderEntries, ReadsEveryEntryOfALargeFolderEachTime) {
    const ScratchFolder scratch;
    constexpr int count = 600;  // about 2.2 times what one call returns
    for (int i = 0; i < count; ++i)
        scratch.file(std::wstring(80, L'n') + std::to_wstring(i), std::to_string(i));
    const FileHandle folder = open_folder(scratch.path());
    for (int round = 0; round < 2; ++round) {
        std::vector<FolderEntry> entries;
        ASSERT_FALSE(read_folder_entries(folder.get(), entries));
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
        const auto named = by_name(entries);
        ASSERT_EQ(named.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(named.at(std::string(80, 'n') + "123").facts.size, 3u);
    }
}

TEST(FolderEntries, AFileIsNoFolder) {
    const ScratchFolder scratch;
    scratch.file(L"a.txt", "abc");
    const HANDLE h = ::CreateFileW((scratch.path() / L"a.txt").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FileHandle file(h);
    std::vector<FolderEntry> entries;
    EXPECT_TRUE(read_folder_entries(file.get(), entries));
    EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace tarnwick::platform
