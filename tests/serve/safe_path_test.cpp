#include "serve/safe_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::error_code sys(int code) { return {code, std::system_category()}; }

// A throw-away tree:
//   root/srv/a/                    empty folder
//   root/srv/sub/file.txt
//   root/srv/link_in  -> sub/file.txt
//   root/srv/link_out -> root/outside.txt
//   root/srv2/secret.txt           sibling whose name extends "srv"
//   root/outside.txt, root/x       beside the served folder
//   root/current -> srv            a served folder reached through a link
class SafePathTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw-safe-path-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        // The temporary folder itself may be reached through links; expected
        // paths are written from its resolved form.
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
        root_ = real;

        fs::create_directories(root_ + "/srv/a");
        fs::create_directories(root_ + "/srv/sub");
        fs::create_directories(root_ + "/srv2");
        touch("srv/sub/file.txt");
        touch("srv2/secret.txt");
        touch("outside.txt");
        touch("x");
        fs::create_symlink("sub/file.txt", root_ + "/srv/link_in");
        fs::create_symlink(root_ + "/outside.txt", root_ + "/srv/link_out");
        fs::create_symlink("srv", root_ + "/current");
    }

    void TearDown() override {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    void touch(const std::string& rel) const { std::ofstream(root_ + "/" + rel) << "x"; }

    std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
    std::string srv() const { return path("srv"); }

    std::string root_;
};

void expect_resolved(const SafePathOutcome& outcome, const std::string& expected) {
    const auto* resolved = std::get_if<Resolved>(&outcome);
    ASSERT_NE(resolved, nullptr) << "outcome index " << outcome.index();
    EXPECT_EQ(resolved->path, expected);
}

void expect_missing(const SafePathOutcome& outcome, int code) {
    const auto* missing = std::get_if<Missing>(&outcome);
    ASSERT_NE(missing, nullptr) << "outcome index " << outcome.index();
    EXPECT_EQ(missing->error, sys(code)) << missing->error.message();
}

void expect_traversal(const SafePathOutcome& outcome) {
    EXPECT_TRUE(std::holds_alternative<Traversal>(outcome)) << "outcome index " << outcome.index();
}

enum class Kind { resolved, missing, traversal };

struct Case {
    const char* name;
    std::string_view relative;
    Kind kind;
    const char* target;  // resolved: path under the fixture root
    int error;           // missing: errno
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResolveRelative : public SafePathTree, public ::testing::WithParamInterface<Case> {};

TEST_P(ResolveRelative, AgainstServedFolder) {
    const Case& c = GetParam();
    const SafePathOutcome outcome = resolve_safe_path(srv(), c.relative);
    switch (c.kind) {
        case Kind::resolved: expect_resolved(outcome, path(c.target)); break;
        case Kind::missing: expect_missing(outcome, c.error); break;
        case Kind::traversal: expect_traversal(outcome); break;
    }
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveRelative,
    ::testing::Values(
        Case{"empty_is_served_folder", "", Kind::resolved, "srv", 0},
        Case{"file_in_sub_folder", "sub/file.txt", Kind::resolved, "srv/sub/file.txt", 0},
        Case{"sub_folder", "sub", Kind::resolved, "srv/sub", 0},
        Case{"dot_dot_staying_inside", "a/../sub/file.txt", Kind::resolved, "srv/sub/file.txt",
             0},
        Case{"dot_dot_after_missing_folder", "nope/../sub/file.txt", Kind::missing, nullptr,
             ENOENT},
        Case{"escape_to_existing_file", "a/../../x", Kind::traversal, nullptr, 0},
        Case{"escape_to_absent_file", "a/../../absent", Kind::missing, nullptr, ENOENT},
        Case{"escape_to_served_folders_parent", "..", Kind::traversal, nullptr, 0},
        Case{"link_to_inside_gives_target", "link_in", Kind::resolved, "srv/sub/file.txt", 0},
        Case{"link_to_outside", "link_out", Kind::traversal, nullptr, 0},
        Case{"sibling_sharing_name_prefix", "../srv2/secret.txt", Kind::traversal, nullptr, 0},
        Case{"sibling_folder_itself", "../srv2", Kind::traversal, nullptr, 0},
        Case{"file_used_as_folder", "sub/file.txt/more", Kind::missing, nullptr, ENOTDIR},
        Case{"missing_inside_missing", "nope/deeper", Kind::missing, nullptr, ENOENT},
        Case{"empty_component", "sub//file.txt", Kind::resolved, "srv/sub/file.txt", 0},
        Case{"dot_component", "sub/./file.txt", Kind::resolved, "srv/sub/file.txt", 0},
        Case{"through_link_then_missing", "link_in/x", Kind::missing, nullptr, ENOTDIR},
        // Truncated at the NUL this would name an existing file.
        Case{"embedded_nul", "sub/file.txt\0.bak"sv, Kind::missing, nullptr, EINVAL}),
    [](const auto& row) { return std::string(row.param.name); });

// Both sides are compared in canonical form, so the spelling of the served
// folder must not change the outcome.
TEST_F(SafePathTree, ServedFolderSpellings) {
    // The same folder written relative to the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string relative_base;
    for (const char* p = cwd; *p; ++p)
        if (*p == '/' && p[1] != '\0')
            relative_base += "../";
    relative_base += srv().substr(1);

    for (const std::string& base : {relative_base, srv() + "/", srv() + "//", path("current"),
                                    path("srv/a/..")}) {
        SCOPED_TRACE(base);
        expect_resolved(resolve_safe_path(base, ""), srv());
        expect_resolved(resolve_safe_path(base, "sub/file.txt"), path("srv/sub/file.txt"));
        expect_traversal(resolve_safe_path(base, "../x"));
        expect_traversal(resolve_safe_path(base, "../srv2"));
    }
}

TEST_F(SafePathTree, RootServesEverything) {
    expect_resolved(resolve_safe_path("/", ""), "/");
    expect_resolved(resolve_safe_path("/", path("x").substr(1)), path("x"));
    expect_resolved(resolve_safe_path("/", path("srv/link_out").substr(1)), path("outside.txt"));
}

// An absolute operand replaces the served folder when joined; only
// containment decides.
TEST_F(SafePathTree, AbsoluteRelativePathIsCheckedLikeAnyOther) {
    expect_traversal(resolve_safe_path(srv(), path("outside.txt")));
    expect_resolved(resolve_safe_path(srv(), path("srv/sub/file.txt")), path("srv/sub/file.txt"));
}

TEST_F(SafePathTree, UnusableServedFolderIsMissing) {
    expect_missing(resolve_safe_path(path("gone"), ""), ENOENT);
    expect_missing(resolve_safe_path(path("gone"), "sub/file.txt"), ENOENT);
    expect_missing(resolve_safe_path(path("x"), ""), ENOTDIR);
    expect_missing(resolve_safe_path(std::string_view("/\0", 2), "x"), EINVAL);
}

// The kind of location comes with every resolved path, plain or reached
// through links.
TEST_F(SafePathTree, KindIsNeverWrong) {
    ASSERT_EQ(::mkfifo(path("srv/pipe").c_str(), 0600), 0) << std::strerror(errno);
    struct Row {
        std::string_view relative;
        LocationKind kind;
    };
    for (const Row& row : {Row{"", LocationKind::folder}, Row{"sub", LocationKind::folder},
                           Row{"sub/file.txt", LocationKind::file}, Row{"pipe", LocationKind::other},
                           Row{"link_in", LocationKind::file}, Row{"a/../sub", LocationKind::folder}}) {
        SCOPED_TRACE(std::string(row.relative));
        for (const std::string& base : {srv(), path("current")}) {
            const SafePathOutcome outcome = resolve_safe_path(base, row.relative);
            const auto* resolved = std::get_if<Resolved>(&outcome);
            ASSERT_NE(resolved, nullptr);
            EXPECT_EQ(resolved->kind, row.kind);
        }
    }
    // A plain served folder and a plain name are seen while resolving.
    const SafePathOutcome plain = resolve_safe_path(srv(), "sub/file.txt");
    EXPECT_EQ(std::get<Resolved>(plain).kind, LocationKind::file);
}

// What resolving opened on the way is the location it names; a pipe is
// never opened (that could act on it), and nothing is opened for a location
// outside the served folder.
TEST_F(SafePathTree, OpenedLocationIsTheResolvedOne) {
    ASSERT_EQ(::mkfifo(path("srv/pipe").c_str(), 0600), 0) << std::strerror(errno);
    struct Row {
        std::string_view relative;
        bool opened;
    };
    for (const Row& row : {Row{"", true}, Row{"sub", true}, Row{"sub/file.txt", true},
                           Row{"pipe", false}}) {
        SCOPED_TRACE(std::string(row.relative));
        SafePathOutcome outcome = resolve_safe_path(srv(), row.relative);
        auto* resolved = std::get_if<Resolved>(&outcome);
        ASSERT_NE(resolved, nullptr);
        ASSERT_EQ(static_cast<bool>(resolved->opened), row.opened);
        if (!row.opened) continue;
        struct stat by_handle {}, by_name {};
        ASSERT_EQ(::fstat(resolved->opened.get(), &by_handle), 0);
        ASSERT_EQ(::stat(resolved->path.c_str(), &by_name), 0);
        EXPECT_EQ(by_handle.st_ino, by_name.st_ino);
        EXPECT_EQ(by_handle.st_dev, by_name.st_dev);
    }
    EXPECT_TRUE(std::holds_alternative<Traversal>(resolve_safe_path(srv(), "link_out")));
}

// Nothing is remembered between calls: relinking the served folder takes
// effect on the next request.
TEST_F(SafePathTree, ServedFolderResolvedOnEveryCall) {
    const std::string base = path("current");
    expect_resolved(resolve_safe_path(base, "sub/file.txt"), path("srv/sub/file.txt"));
    expect_traversal(resolve_safe_path(base, "../srv2/secret.txt"));

    fs::remove(base);
    fs::create_symlink("srv2", base);
    expect_resolved(resolve_safe_path(base, "secret.txt"), path("srv2/secret.txt"));
    expect_missing(resolve_safe_path(base, "sub/file.txt"), ENOENT);
    expect_traversal(resolve_safe_path(base, "../srv/sub/file.txt"));

    fs::remove(base);
    expect_missing(resolve_safe_path(base, ""), ENOENT);
}

}  // namespace
}  // namespace tarnwick
