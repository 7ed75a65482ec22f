// What resolution makes of symbolic links, junctions and mount points, which
// wine cannot create: the handle calls stand in for the system, reporting
// for each opened path the final path that Windows would report for it.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_entries.hpp"
#include "platform/windows/location_calls.hpp"

namespace tarnwick::platform {
namespace {

using Outcome = Resolution::Outcome;

// One object that a path opens: where it really lies, and what it is.
struct Object {
    std::wstring final_path;
    LocationKind kind = LocationKind::file;
    DWORD read_error = 0;  ///< when opening it for reading fails
};

// Paths as resolution hands them to CreateFileW, each leading to an object.
// Handles are events, real handles that FileHandle may close.
class FakeCalls final : public LocationCalls {
public:
    explicit FakeCalls(std::map<std::wstring, Object> paths) : paths_(std::move(paths)) {}
    ~FakeCalls() override = default;

    FileHandle open(const std::wstring& path, bool for_reading,
                    std::error_code& error) const override {
        opened.push_back(path);
        const auto it = paths_.find(path);
        if (it == paths_.end()) {
            error = {ERROR_FILE_NOT_FOUND, std::system_category()};
            return FileHandle();
        }
        if (for_reading && it->second.read_error != 0) {
            error = {static_cast<int>(it->second.read_error), std::system_category()};
            return FileHandle();
        }
        error = {};
        const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        handles_[event] = &it->second;
        return FileHandle(event);
    }

    std::error_code final_path(NativeFile file, std::wstring& path) const override {
        const Object& object = *handles_.at(file);
        if (object.final_path.empty()) return {ERROR_NOT_SUPPORTED, std::system_category()};
        path = object.final_path;
        return {};
    }

    std::error_code facts(NativeFile file, FileFacts& facts) const override {
        facts = {};
        facts.kind = handles_.at(file)->kind;
        facts.size = 7;
        return {};
    }

    mutable std::vector<std::wstring> opened;

private:
    std::map<std::wstring, Object> paths_;
    mutable std::map<NativeFile, const Object*> handles_;
};

const std::map<std::wstring, Object> volume = {
    {L"C:\\srv", {L"\\\\?\\C:\\srv", LocationKind::folder}},
    {L"C:\\srv\\", {L"\\\\?\\C:\\srv", LocationKind::folder}},
    {L"C:\\srv\\a.txt", {L"\\\\?\\C:\\srv\\a.txt"}},
    // A symbolic link to a file inside, and one to a file outside.
    {L"C:\\srv\\in.lnk", {L"\\\\?\\C:\\srv\\sub\\b.txt"}},
    {L"C:\\srv\\out.lnk", {L"\\\\?\\C:\\Windows\\win.ini"}},
    // Junctions: to a sibling whose name extends the served folder's, to
    // another drive, to a share, to a dot name at the top, to the drive's root.
    {L"C:\\srv\\sibling\\x.txt", {L"\\\\?\\C:\\srv2\\x.txt"}},
    {L"C:\\srv\\other\\x.txt", {L"\\\\?\\D:\\srv\\x.txt"}},
    {L"C:\\srv\\share\\x.txt", {L"\\\\?\\UNC\\nas\\share\\x.txt"}},
    {L"C:\\srv\\config", {L"\\\\?\\C:\\srv\\.git\\config"}},
    {L"C:\\srv\\root", {L"\\\\?\\C:\\", LocationKind::folder}},
    // A short 8.3 name, and a link whose target the system cannot name.
    {L"C:\\srv\\LONGFI~1.TXT", {L"\\\\?\\C:\\srv\\longfilename.txt"}},
    {L"C:\\srv\\strange", {L""}},
    // Found, but not to be read.
    {L"C:\\srv\\locked.txt",
     {L"\\\\?\\C:\\srv\\locked.txt", LocationKind::file, ERROR_ACCESS_DENIED}},
    // A link to a device.
    {L"C:\\srv\\serial", {L"\\\\?\\C:\\srv\\serial", LocationKind::other}},
};

TEST(ReparsePoints, WhereTheyLeadDecides) {
    struct Row {
        const char* relative;
        Outcome outcome;
        const char* path = nullptr;  // for inside
    };
    const Row rows[] = {
        {"", Outcome::inside, "\\\\?\\C:\\srv"},
        {"a.txt", Outcome::inside, "\\\\?\\C:\\srv\\a.txt"},
        {"in.lnk", Outcome::inside, "\\\\?\\C:\\srv\\sub\\b.txt"},
        {"out.lnk", Outcome::outside},
        {"sibling/x.txt", Outcome::outside},
        {"other/x.txt", Outcome::outside},
        {"share/x.txt", Outcome::outside},
        {"config", Outcome::missing},
        {"root", Outcome::outside},
        {"LONGFI~1.TXT", Outcome::inside, "\\\\?\\C:\\srv\\longfilename.txt"},
        {"strange", Outcome::outside},
        {"nothing", Outcome::missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.relative);
        const FakeCalls calls(volume);
        const Resolution r = resolve_location(calls, "C:\\srv", row.relative);
        ASSERT_EQ(r.outcome, row.outcome);
        if (row.outcome == Outcome::inside) {
            EXPECT_EQ(r.location.path, row.path);
            EXPECT_EQ(r.location.path.substr(0, r.location.root_length), "\\\\?\\C:\\srv");
            EXPECT_TRUE(r.location.opened);
        }
    }
}

// The served folder is itself found anew, by its final path: a junction
// that moved it elsewhere moves what lies inside it along.
TEST(ReparsePoints, TheServedFolderIsPlacedByItsFinalPath) {
    const FakeCalls calls({
        {L"C:\\www", {L"\\\\?\\D:\\sites\\www", LocationKind::folder}},
        {L"C:\\www\\a.txt", {L"\\\\?\\D:\\sites\\www\\a.txt"}},
        {L"C:\\www\\up", {L"\\\\?\\D:\\sites\\other.txt"}},
    });
    const Resolution r = resolve_location(calls, "C:\\www", "a.txt");
    ASSERT_EQ(r.outcome, Outcome::inside);
    EXPECT_EQ(r.location.path, "\\\\?\\D:\\sites\\www\\a.txt");
    EXPECT_EQ(r.location.root_length, std::string_view("\\\\?\\D:\\sites\\www").size());
    EXPECT_EQ(resolve_location(calls, "C:\\www", "up").outcome, Outcome::outside);
}

TEST(ReparsePoints, WhatCannotBeReadIsFoundButNotOpen) {
    const FakeCalls calls(volume);
    const Resolution locked = resolve_location(calls, "C:\\srv", "locked.txt");
    ASSERT_EQ(locked.outcome, Outcome::inside);
    EXPECT_EQ(locked.location.open_error.value(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(locked.location.opened);
    EXPECT_EQ(locked.location.facts.kind, LocationKind::file);

    const Resolution device = resolve_location(calls, "C:\\srv", "serial");
    ASSERT_EQ(device.outcome, Outcome::inside);
    EXPECT_EQ(device.location.facts.kind, LocationKind::other);
    EXPECT_FALSE(device.location.opened);
}

// Refused names and roots of their own are never handed to the system.
TEST(ReparsePoints, RefusedPathsAreNeverOpened) {
    for (const char* relative : {"CON", "a.txt:x", "a.txt.", "C:/x", "\\\\nas\\share", "a*"}) {
        const FakeCalls calls(volume);
        EXPECT_NE(resolve_location(calls, "C:\\srv", relative).outcome, Outcome::inside);
        EXPECT_TRUE(calls.opened.empty()) << relative;
    }
}

// A link among a folder's entries is listed with its target's facts only
// where a request could be served the target.
TEST(ReparsePoints, LinkTargetsOfAListing) {
    const FakeCalls calls({
        {L"\\\\?\\C:\\srv\\sub", {L"\\\\?\\C:\\srv\\sub", LocationKind::folder}},
        {L"\\\\?\\C:\\srv\\sub\\in", {L"\\\\?\\C:\\srv\\a.txt"}},
        {L"\\\\?\\C:\\srv\\sub\\out", {L"\\\\?\\C:\\Windows\\win.ini"}},
        {L"\\\\?\\C:\\srv\\sub\\dot", {L"\\\\?\\C:\\srv\\.env"}},
        {L"\\\\?\\C:\\srv\\sub\\sibling", {L"\\\\?\\C:\\srv2"}},
    });
    std::error_code error;
    const FileHandle folder = calls.open(L"\\\\?\\C:\\srv\\sub", true, error);
    ASSERT_TRUE(folder);
    FileFacts facts;
    EXPECT_TRUE(servable_link_target(calls, folder.get(), "in", "\\\\?\\C:\\srv", facts));
    EXPECT_EQ(facts.size, 7u);
    for (const char* name : {"out", "dot", "sibling", "missing", "CON", "..", "a/b", "x:y"})
        EXPECT_FALSE(servable_link_target(calls, folder.get(), name, "\\\\?\\C:\\srv", facts))
            << name;
}

}  // namespace
}  // namespace tarnwick::platform
