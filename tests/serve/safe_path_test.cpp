#include "serve/safe_path.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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
//   root/srv/.env, root/srv/.git/config, root/srv/sub/.hidden
//   root/srv/link_hidden -> .env, root/srv/.link_sub -> sub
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
        fs::create_directories(root_ + "/srv/.git");
        touch("srv/.env");
        touch("srv/.git/config");
        touch("srv/sub/.hidden");
        fs::create_symlink(".env", root_ + "/srv/link_hidden");
        fs::create_symlink("sub", root_ + "/srv/.link_sub");
    }

    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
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

void expect_outcome(const SafePathOutcome& outcome, const Case& c, const std::string& target) {
    switch (c.kind) {
        case Kind::resolved: expect_resolved(outcome, target); break;
        case Kind::missing: expect_missing(outcome, c.error); break;
        case Kind::traversal: expect_traversal(outcome); break;
    }
}

// Resolving at once gives what the full resolution gives, or nothing. It
// finds every location without links or ".." whose names the kernel has
// cached (the full resolution just looked them up), and leaves any path
// with a link or ".." to the road that follows links, which alone can
// decide it. Some failures on the way (a file used as a folder) are left to
// it as well. Finishing from what was tried gives the full resolution's
// outcome, whichever road it takes.
TEST_P(ResolveRelative, AtOnceAgreesOrDefers) {
    const Case& c = GetParam();
    const std::string target = c.target ? path(c.target) : std::string();
    (void)resolve_safe_path(srv(), c.relative);
    // The storage handed over still holds an older, longer path's text.
    const AtOnce at_once =
        resolve_safe_path_at_once(srv(), c.relative, "/an/older/path/" + std::string(300, 'x'));
    const bool plain = c.relative.find("..") == std::string_view::npos &&
                       c.relative.find("link") == std::string_view::npos;
    // A file system without a record of missing names (tmpfs) cannot tell
    // a missing name at once.
    if (c.kind != Kind::missing) {
        EXPECT_FALSE(at_once.names_uncached) << "every name was just looked up";
    }
    if (!plain) {
        ASSERT_FALSE(at_once.outcome.has_value());
    }
    if (plain && c.kind == Kind::resolved) {
        ASSERT_TRUE(at_once.outcome.has_value());
    }
    if (at_once.outcome) {
        expect_outcome(*at_once.outcome, c, target);
        return;
    }
    expect_outcome(resolve_safe_path(srv(), c.relative, at_once), c, target);
    // As after a name missing from the cache: the single step is tried
    // again before following links.
    expect_outcome(resolve_safe_path(srv(), c.relative, AtOnce{.names_uncached = true}), c, target);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveRelative,
    ::testing::Values(
        Case{"empty_is_served_folder", "", Kind::resolved, "srv", 0},
        Case{"file_in_sub_folder", "sub/file.txt", Kind::resolved, "srv/sub/file.txt", 0},
        Case{"sub_folder", "sub", Kind::resolved, "srv/sub", 0},
        Case{"dot_dot_staying_inside", "a/../sub/file.txt", Kind::resolved, "srv/sub/file.txt", 0},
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
        // A name at the top that begins with a dot is missing, however the
        // path reaches it; only what a location resolves to counts.
        Case{"hidden_file_through_dot_dot", "a/../.env", Kind::missing, nullptr, ENOENT},
        Case{"hidden_folder_through_dot_dot", "a/../.git", Kind::missing, nullptr, ENOENT},
        Case{"inside_hidden_folder", "sub/../.git/config", Kind::missing, nullptr, ENOENT},
        Case{"link_to_hidden", "link_hidden", Kind::missing, nullptr, ENOENT},
        Case{"dot_named_link_to_plain_folder", "a/../.link_sub", Kind::resolved, "srv/sub", 0},
        Case{"dot_name_in_sub_folder", "sub/.hidden", Kind::resolved, "srv/sub/.hidden", 0},
        Case{"dot_name_in_sub_folder_through_dot_dot", "a/../sub/.hidden", Kind::resolved,
             "srv/sub/.hidden", 0},
        // Truncated at the NUL this would name an existing file.
        Case{"embedded_nul", "sub/file.txt\0.bak"sv, Kind::missing, nullptr, EINVAL}),
    [](const auto& row) { return std::string(row.param.name); });

// A path longer than the kernel takes in one call, made long by runs of "."
// and "..", resolves as its short form does.
TEST_F(SafePathTree, LongPathsResolveLikeShortOnes) {
    std::string dots = "a";
    while (dots.size() < 2 * PATH_MAX) dots += "/.";
    std::string round_trips = "a";
    while (round_trips.size() < 2 * PATH_MAX) round_trips += "/../a";
    expect_resolved(resolve_safe_path(srv(), dots + "/../sub/file.txt"), path("srv/sub/file.txt"));
    expect_resolved(resolve_safe_path(srv(), round_trips + "/../link_in"),
                    path("srv/sub/file.txt"));
    expect_resolved(resolve_safe_path(srv(), dots), path("srv/a"));
    expect_traversal(resolve_safe_path(srv(), dots + "/../../x"));
    expect_traversal(resolve_safe_path(srv(), round_trips + "/../link_out"));
    expect_missing(resolve_safe_path(srv(), dots + "/../../absent"), ENOENT);
    expect_missing(resolve_safe_path(srv(), round_trips + "/nope"), ENOENT);
}

// Both sides are compared in canonical form, so the spelling of the served
// folder must not change the outcome.
TEST_F(SafePathTree, ServedFolderSpellings) {
    // The same folder written relative to the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string relative_base;
    for (const char* p = cwd; *p; ++p)
        if (*p == '/' && p[1] != '\0') relative_base += "../";
    relative_base += srv().substr(1);

    for (const std::string& base :
         {relative_base, srv() + "/", srv() + "//", path("current"), path("srv/a/..")}) {
        SCOPED_TRACE(base);
        expect_resolved(resolve_safe_path(base, ""), srv());
        expect_resolved(resolve_safe_path(base, "sub/file.txt"), path("srv/sub/file.txt"));
        expect_traversal(resolve_safe_path(base, "../x"));
        expect_traversal(resolve_safe_path(base, "../srv2"));
    }
}

// A resolved location knows the served folder's canonical path, whatever
// spelling of it the settings have, and whether it is that folder itself.
TEST_F(SafePathTree, ResolvedKnowsTheServedFolder) {
    struct Row {
        std::string_view relative;
        bool top;
    };
    for (const std::string& base : {srv(), srv() + "/", path("current"), path("srv/a/..")}) {
        for (const Row& row : {Row{"", true}, Row{"a/..", true}, Row{"sub", false},
                               Row{"link_in", false}, Row{"sub/../a", false}}) {
            SCOPED_TRACE(base + " + " + std::string(row.relative));
            const SafePathOutcome outcome = resolve_safe_path(base, row.relative);
            const auto* resolved = std::get_if<Resolved>(&outcome);
            ASSERT_NE(resolved, nullptr);
            EXPECT_EQ(resolved->served_root(), srv());
            EXPECT_EQ(resolved->at_top(), row.top);
        }
    }
    const SafePathOutcome whole_system = resolve_safe_path("/", path("x").substr(1));
    EXPECT_EQ(std::get<Resolved>(whole_system).served_root(), "/");
    EXPECT_TRUE(std::get<Resolved>(resolve_safe_path("/", "")).at_top());
}

// What a listing may show of a link's target: the place it leads to, found
// from the opened object.
TEST_F(SafePathTree, ServableFromTellsWhereAnOpenedObjectLies) {
    struct Row {
        const char* name;  // under the fixture root, opened following links
        bool servable;
    };
    for (const Row& row :
         {Row{"srv", true}, Row{"srv/sub/file.txt", true}, Row{"srv/link_in", true},
          Row{"srv/sub/.hidden", true}, Row{"srv/.link_sub", true}, Row{"srv/link_out", false},
          Row{"srv2/secret.txt", false}, Row{"srv/.env", false}, Row{"srv/.git/config", false},
          Row{"srv/link_hidden", false}, Row{"outside.txt", false}}) {
        SCOPED_TRACE(row.name);
        const UniqueFd opened(::open(path(row.name).c_str(), O_PATH | O_CLOEXEC));
        ASSERT_TRUE(opened) << std::strerror(errno);
        EXPECT_EQ(servable_from(srv(), opened.get()), row.servable);
    }
    EXPECT_FALSE(servable_from(srv(), -1));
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
    for (const Row& row :
         {Row{"", LocationKind::folder}, Row{"sub", LocationKind::folder},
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

// Same object: the same device and inode.
void expect_same_object(int fd, const std::string& path) {
    struct stat by_handle {
    }, by_name{};
    ASSERT_EQ(::fstat(fd, &by_handle), 0);
    ASSERT_EQ(::stat(path.c_str(), &by_name), 0) << path;
    EXPECT_EQ(by_handle.st_ino, by_name.st_ino) << path;
    EXPECT_EQ(by_handle.st_dev, by_name.st_dev) << path;
}

// Every file or folder that resolving finds comes open, on the plain road
// and through links or ".." alike, and it is the location named, with its
// metadata. Anything else (a pipe) is not kept open, and nothing is opened
// for a location outside the served folder.
TEST_F(SafePathTree, OpenedLocationIsTheResolvedOne) {
    ASSERT_EQ(::mkfifo(path("srv/pipe").c_str(), 0600), 0) << std::strerror(errno);
    struct Row {
        std::string_view relative;
        const char* target;
        bool opened;
    };
    for (const std::string& base : {srv(), path("current")}) {
        for (const Row& row : {Row{"", "srv", true}, Row{"sub", "srv/sub", true},
                               Row{"sub/file.txt", "srv/sub/file.txt", true},
                               Row{"link_in", "srv/sub/file.txt", true},
                               Row{"a/../sub", "srv/sub", true}, Row{"pipe", "srv/pipe", false}}) {
            SCOPED_TRACE(base + " + " + std::string(row.relative));
            SafePathOutcome outcome = resolve_safe_path(base, row.relative);
            auto* resolved = std::get_if<Resolved>(&outcome);
            ASSERT_NE(resolved, nullptr);
            EXPECT_EQ(resolved->path, path(row.target));
            EXPECT_FALSE(resolved->open_error);
            ASSERT_EQ(static_cast<bool>(resolved->opened), row.opened);
            struct stat by_name {};
            ASSERT_EQ(::stat(path(row.target).c_str(), &by_name), 0);
            EXPECT_EQ(resolved->metadata.st_ino, by_name.st_ino);
            EXPECT_EQ(resolved->metadata.st_size, by_name.st_size);
            if (row.opened) expect_same_object(resolved->opened.get(), path(row.target));
        }
    }
    EXPECT_TRUE(std::holds_alternative<Traversal>(resolve_safe_path(srv(), "link_out")));
}

// A location that is found but cannot be opened for reading (a socket) is
// still resolved, with the reason, on either road; only its place and kind
// are known.
TEST_F(SafePathTree, FoundButNotOpenable) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path("srv/sub/sock");
    ASSERT_LT(name.size(), sizeof address.sun_path);
    name.copy(address.sun_path, name.size());
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(sock);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    fs::create_symlink("sub/sock", path("srv/link_sock"));

    for (std::string_view relative : {"sub/sock", "link_sock", "a/../sub/sock"}) {
        SCOPED_TRACE(std::string(relative));
        SafePathOutcome outcome = resolve_safe_path(srv(), relative);
        auto* resolved = std::get_if<Resolved>(&outcome);
        ASSERT_NE(resolved, nullptr) << "outcome index " << outcome.index();
        EXPECT_EQ(resolved->path, name);
        EXPECT_EQ(resolved->kind, LocationKind::other);
        EXPECT_FALSE(resolved->opened);
        EXPECT_EQ(resolved->open_error, sys(ENXIO));
        EXPECT_TRUE(S_ISSOCK(resolved->metadata.st_mode));
    }
}

// A served folder given relative to the working folder is named from the
// working folder's real path.
TEST_F(SafePathTree, RelativeServedFolder) {
    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    for (const char* base : {"srv", "./srv/", "current", "srv/a/.."}) {
        SCOPED_TRACE(base);
        expect_resolved(resolve_safe_path(base, ""), srv());
        expect_resolved(resolve_safe_path(base, "sub/./file.txt"), path("srv/sub/file.txt"));
        expect_resolved(resolve_safe_path(base, "link_in"), path("srv/sub/file.txt"));
        expect_missing(resolve_safe_path(base, "nope"), ENOENT);
        expect_traversal(resolve_safe_path(base, "link_out"));
        expect_traversal(resolve_safe_path(base, "../x"));
    }
    ASSERT_EQ(::chdir(saved), 0);
}

// While a folder inside and a link to a folder outside trade places over and
// over, a request finds one or the other. Whatever it finds, what comes back
// open is what was checked: the inside folder or its file, under a name
// inside; the outside one is refused.
TEST_F(SafePathTree, SwappedFolderIsNeverOpenedOutside) {
    fs::create_directories(path("srv/d"));
    fs::create_directories(path("out"));
    touch("srv/d/secret.txt");
    touch("out/secret.txt");
    fs::create_symlink(path("out"), path("srv/dlink"));
    struct stat inside_folder {
    }, inside_file{};
    ASSERT_EQ(::stat(path("srv/d").c_str(), &inside_folder), 0);
    ASSERT_EQ(::stat(path("srv/d/secret.txt").c_str(), &inside_file), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swap_error{0};
    std::thread swapper([&] {
        const std::string a = path("srv/d"), b = path("srv/dlink");
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                swap_error = errno;
                return;
            }
        }
    });

    // Bounded in count and time; the race shows both outcomes long before.
    int resolved_count = 0, refused_count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 200000 && (resolved_count < 100 || refused_count < 100) &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
        const bool file = i % 2 == 0;
        SafePathOutcome outcome = resolve_safe_path(srv(), file ? "d/secret.txt" : "d");
        if (std::holds_alternative<Traversal>(outcome)) {
            ++refused_count;
            continue;
        }
        auto* resolved = std::get_if<Resolved>(&outcome);
        ASSERT_NE(resolved, nullptr) << "outcome index " << outcome.index();
        ++resolved_count;
        ASSERT_TRUE(resolved->opened);
        struct stat st {};
        ASSERT_EQ(::fstat(resolved->opened.get(), &st), 0);
        const struct stat& expected = file ? inside_file : inside_folder;
        ASSERT_EQ(st.st_ino, expected.st_ino) << resolved->path;
        ASSERT_EQ(resolved->metadata.st_ino, expected.st_ino) << resolved->path;
        // Named where the kernel found it then: under either name, inside.
        const std::string suffix = file ? "/secret.txt" : "";
        ASSERT_TRUE(resolved->path == path("srv/d") + suffix ||
                    resolved->path == path("srv/dlink") + suffix)
            << resolved->path;
    }
    stop = true;
    swapper.join();
    ASSERT_EQ(swap_error.load(), 0) << std::strerror(swap_error.load());
    EXPECT_GT(resolved_count, 0);
    EXPECT_GT(refused_count, 0);
}

// Nothing is remembered between calls, though the served folder's path is
// examined once: relinking the folder takes effect on the next request.
TEST_F(SafePathTree, ServedFolderResolvedOnEveryCall) {
    const ServedFolder base(path("current"));
    const std::string link(base.path());
    expect_resolved(resolve_safe_path(base, "sub/file.txt"), path("srv/sub/file.txt"));
    expect_traversal(resolve_safe_path(base, "../srv2/secret.txt"));

    fs::remove(link);
    fs::create_symlink("srv2", link);
    expect_resolved(resolve_safe_path(base, "secret.txt"), path("srv2/secret.txt"));
    expect_missing(resolve_safe_path(base, "sub/file.txt"), ENOENT);
    expect_traversal(resolve_safe_path(base, "../srv/sub/file.txt"));

    fs::remove(link);
    expect_missing(resolve_safe_path(base, ""), ENOENT);
}

// A relative served folder is named from where the working folder is now,
// even after the working folder was renamed.
TEST_F(SafePathTree, RelativeServedFolderFollowsItsWorkingFolder) {
    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const ServedFolder base("./srv/");
    // As the server looks a name up: at once, else finishing from that try.
    auto look_up = [&base] {
        AtOnce at_once = resolve_safe_path_at_once(base, "sub/file.txt");
        return at_once.outcome ? std::move(*at_once.outcome)
                               : resolve_safe_path(base, "sub/file.txt", at_once);
    };
    const SafePathOutcome before = look_up();
    const std::string moved = root_ + "-moved";
    fs::rename(root_, moved);
    const SafePathOutcome after = look_up();
    fs::rename(moved, root_);
    ASSERT_EQ(::chdir(saved), 0);
    expect_resolved(before, path("srv/sub/file.txt"));
    expect_resolved(after, moved + "/srv/sub/file.txt");
}

// What is read off the served folder's path once: the text put in front of
// every name on the single step, and whether that step applies at all.
TEST(ServedFolder, PathIsExaminedOnce) {
    struct Row {
        std::string_view path;
        bool plain;
        bool has_nul;
        std::string_view canonical;
    };
    for (const Row& row : {
             Row{"/", true, false, "/"},
             Row{"/srv", true, false, "/srv"},
             Row{"//srv//a/./b/", true, false, "/srv/a/b"},
             Row{"/srv/.hidden/...", true, false, "/srv/.hidden/..."},
             Row{"srv/a", true, false, ""},  // relative: the working folder goes first
             Row{"/srv/a/..", false, false, ""},
             Row{"../srv", false, false, ""},
             Row{"", false, false, ""},
             Row{std::string_view("/s\0rv", 5), true, true, std::string_view("/s\0rv", 5)},
         }) {
        SCOPED_TRACE(std::string(row.path));
        const ServedFolder folder(row.path);
        EXPECT_EQ(folder.path(), row.path);
        EXPECT_EQ(folder.plain(), row.plain);
        EXPECT_EQ(folder.has_nul(), row.has_nul);
        EXPECT_EQ(folder.canonical(), row.canonical);
    }
}

}  // namespace
}  // namespace tarnwick
