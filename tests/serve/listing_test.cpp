#include "serve/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view table_head =
    "<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n";
constexpr std::string_view table_end = "\n</table>\n";
std::string parent_row(std::string_view href) {
    return "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"" + std::string(href) +
           "\">[parent folder]</a></td><td></td><td></td></tr>";
}
constexpr std::string_view epoch = "01-Jan-1970 00:00";

std::string folder_row(std::string_view href, std::string_view text, std::string_view date) {
    return "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"" + std::string(href) +
           "\">" + std::string(text) + "/</a></td><td></td><td>" + std::string(date) + "</td></tr>";
}

std::string file_row(std::string_view href, std::string_view text, std::string_view size,
                     std::string_view date) {
    return "<tr><td></td><td><a href=\"" + std::string(href) + "\">" + std::string(text) +
           "</a></td><td>" + std::string(size) + "</td><td>" + std::string(date) + "</td></tr>";
}

// The rows between the table's header row and its end.
std::string table_body(const std::string& page) {
    const auto begin = page.find(table_head);
    const auto end = page.rfind(table_end);
    if (begin == std::string::npos || end == std::string::npos) return "<no table>";
    return page.substr(begin + table_head.size(), end - begin - table_head.size());
}

// A throw-away folder; each test lays out what it needs inside it.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw-listing-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
        root_ = real;
    }

    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

    void make_folder(std::string_view name) const {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name << ": " << std::strerror(errno);
    }

    // A file of `size` bytes (sparse, so large sizes cost nothing).
    void make_file(std::string_view name, off_t size = 0) const {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
        const int rc = ::ftruncate(fd, size);
        ::close(fd);
        ASSERT_EQ(rc, 0) << std::strerror(errno);
    }

    void make_link(std::string_view target, std::string_view name) const {
        ASSERT_EQ(::symlink(std::string(target).c_str(), path(name).c_str()), 0)
            << std::strerror(errno);
    }

    // Sets the modification time; `follow` false sets a link's own time.
    void set_mtime(std::string_view name, std::int64_t sec, long nsec, bool follow = true) const {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, path(name).c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
            << std::strerror(errno);
    }

    // The entry names in the order the file system enumerates them.
    std::vector<std::string> enumeration_order(std::string_view folder) const {
        std::vector<std::string> names;
        DIR* d = ::opendir(path(folder).c_str());
        if (d == nullptr) return names;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
        return names;
    }

    // Where a folder listed under `relative` lies: the whole fixture is the
    // served folder, and the root's page is of its top.
    FolderPlace place_of(std::string_view relative) const {
        return {.relative_path = relative, .served_root = root_, .top = relative.empty()};
    }

    // The page of what is at `folder` now, opened as the server opens it.
    std::string page(std::string_view relative, std::string_view folder,
                     const Config& config = {}) const {
        return page_at(place_of(relative), folder, config);
    }

    std::string page_at(const FolderPlace& place, std::string_view folder,
                        const Config& config = {}) const {
        return page_of(place, UniqueFd(::open(path(folder).c_str(), O_RDONLY | O_CLOEXEC)), config);
    }

    std::string page_of(std::string_view relative, UniqueFd folder) const {
        return page_of(place_of(relative), std::move(folder));
    }

    static std::string page_of(const FolderPlace& place, UniqueFd folder,
                               const Config& config = {}) {
        http::Response r = render_listing(place, std::move(folder), config);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.headers.empty());
        const auto* body = std::get_if<std::string>(&r.body);
        if (body == nullptr) {
            ADD_FAILURE() << "the page is not a complete body";
            return {};
        }
        return *body;
    }

    std::string root_;
};

TEST_F(Listing, RootPageByteForByte) {
    make_folder("srv");
    make_folder("srv/sub");
    make_file("srv/a.txt", 5);

    EXPECT_EQ(page("", "srv"),
              "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n"
              "<title>Directory listing of /</title>\n"
              "<link rel=\"stylesheet\" href=\"/styles.css\"/>\n</head>\n<body>\n"
              "<h1>Directory listing of /</h1>\n<table>\n"
              "<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n"
              "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"/sub/\">sub/</a></td>"
              "<td></td><td>01-Jan-1970 00:00</td></tr>"
              "<tr><td></td><td><a href=\"/a.txt\">a.txt</a></td><td>5 bytes</td>"
              "<td>01-Jan-1970 00:00</td></tr>"
              "\n</table>\n<footer><p></p></footer>\n</body>\n</html>");
}

TEST_F(Listing, SubFolderPageByteForByte) {
    make_folder("srv");
    make_folder("srv/docs");
    make_folder("srv/docs/old");
    make_folder("srv/docs/old/v1");
    make_file("srv/docs/old/n.txt", 2048);
    set_mtime("srv/docs/old/n.txt", 1700000000, 0);
    set_mtime("srv/docs/old/v1", 951782400, 0);
    Config config;
    config.shortSizeUnits = true;
    config.showLastModified = true;
    config.showServerSignature = 2;

    EXPECT_EQ(page("docs/old", "srv/docs/old", config),
              "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n"
              "<title>Directory listing of /docs/old</title>\n"
              "<link rel=\"stylesheet\" href=\"/styles.css\"/>\n</head>\n<body>\n"
              "<h1>Directory listing of /docs/old</h1>\n<table>\n"
              "<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n"
              "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"/docs/\">"
              "[parent folder]</a></td><td></td><td></td></tr>"
              "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"/docs/old/v1/\">v1/</a>"
              "</td><td></td><td>29-Feb-2000 00:00</td></tr>"
              "<tr><td></td><td><a href=\"/docs/old/n.txt\">n.txt</a></td><td>2.0K</td>"
              "<td>14-Nov-2023 22:13</td></tr>"
              "\n</table>\n<footer><p>Tarnwick version 0.5.1 - "
              "<a href=\"/6b7a71786a.html\">User manual</a></p></footer>\n</body>\n</html>");
}

TEST_F(Listing, FoldersFirstEachGroupInEnumerationOrder) {
    make_folder("srv");
    const std::vector<std::string> folders = {"a-dir", "c-dir", "m", ".git", "zz", "0"};
    const std::vector<std::string> files = {"b.txt", ".profile", "a", "y.tar.gz", "Z", "9"};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        make_file("srv/" + files[i]);
        make_folder("srv/" + folders[i]);
    }

    // Away from the root, where names that begin with "." are listed too.
    std::string expected = parent_row("/");
    for (const std::string& name : enumeration_order("srv"))
        if (fs::is_directory(path("srv/" + name)))
            expected += folder_row("/srv/" + name + "/", name, epoch);
    for (const std::string& name : enumeration_order("srv"))
        if (!fs::is_directory(path("srv/" + name)))
            expected += file_row("/srv/" + name, name, "0", epoch);
    ASSERT_EQ(enumeration_order("srv").size(), folders.size() + files.size());

    EXPECT_EQ(table_body(page("srv", "srv")), expected);
}

TEST_F(Listing, NamesBeginningWithADotAreLeftOutOnlyAtTheRoot) {
    // A request path loses its leading dots, so at the root such a link
    // would lead to another file, or nowhere.
    make_folder("srv");
    make_folder("srv/.git");
    make_folder("srv/sub");
    make_file("srv/.profile", 3);
    make_file("srv/..more", 3);
    make_file("srv/profile", 7);
    make_file("srv/sub/.hidden", 4);

    EXPECT_EQ(table_body(page("", "srv")), folder_row("/sub/", "sub", epoch) +
                                               file_row("/profile", "profile", "7 bytes", epoch));
    EXPECT_EQ(table_body(page("sub", "srv/sub")),
              parent_row("/") + file_row("/sub/.hidden", ".hidden", "4 bytes", epoch));
}

// The top of the served folder is known from where its path led, not from
// how the request spelled it: its dot names are left out however it was
// reached, while the title, the heading and the parent row follow the path.
TEST_F(Listing, NamesBeginningWithADotAreLeftOutAtTheTopHoweverItIsReached) {
    make_folder("srv");
    make_folder("srv/.git");
    make_folder("srv/sub");
    make_file("srv/.env", 3);
    make_file("srv/sub/.hidden", 4);
    const std::string served = path("srv");
    const FolderPlace back_up{.relative_path = "sub/..", .served_root = served, .top = true};

    const std::string p = page_at(back_up, "srv");
    EXPECT_EQ(table_body(p), parent_row("/") + folder_row("/sub/", "sub", epoch));
    EXPECT_NE(p.find("<title>Directory listing of /sub/..</title>"), std::string::npos);
    // A folder below the top that the path names as the top's own keeps
    // them, as any sub-folder does.
    const FolderPlace below{.relative_path = "sub", .served_root = served, .top = false};
    EXPECT_EQ(table_body(page_at(below, "srv/sub")),
              parent_row("/") + file_row("/sub/.hidden", ".hidden", "4 bytes", epoch));
}

// A link is followed only to a place that a request could be served: one
// whose target lies outside the served folder, or below a dot name at its
// top, shows nothing of the target, exactly as a broken link does.
TEST_F(Listing, LinksLeadingWhereNothingIsServedAreListedAsBrokenOnes) {
    make_folder("srv");
    make_folder("srv/sub");
    make_folder("srv/.git");
    make_folder("srv2");
    make_folder("outside");
    make_file("srv/sub/in.txt", 1024);
    make_file("srv/.env", 2048);
    make_file("srv2/secret.txt", 4096);
    make_file("outside.txt", 8192);
    make_folder("srv/list");
    make_link("../../outside.txt", "srv/list/file-out");
    make_link("../../outside", "srv/list/folder-out");
    make_link(path("outside.txt"), "srv/list/absolute-out");
    make_link("../../srv2/secret.txt", "srv/list/sibling-out");
    make_link("../.env", "srv/list/hidden-file");
    make_link("../.git", "srv/list/hidden-folder");
    make_link("../sub/in.txt", "srv/list/file-in");
    make_link(path("srv/sub"), "srv/list/absolute-folder-in");
    make_link("../../srv/sub/../sub/in.txt", "srv/list/out-and-back-in");
    make_link("nowhere", "srv/list/broken");
    for (const char* name : {"srv/sub", "srv/sub/in.txt", "srv/.env", "srv/.git", "srv2/secret.txt",
                             "outside", "outside.txt"})
        set_mtime(name, 1700000000, 0);
    Config config;
    config.showLastModified = true;
    const std::string served = path("srv");
    const FolderPlace place{.relative_path = "list", .served_root = served, .top = false};

    const std::string body = table_body(page_at(place, "srv/list", config));
    const std::string shown = "14-Nov-2023 22:13";
    std::vector<std::string> rows = {
        folder_row("/list/absolute-folder-in/", "absolute-folder-in", shown),
        file_row("/list/file-in", "file-in", "1.0 kiB", shown),
        file_row("/list/out-and-back-in", "out-and-back-in", "1.0 kiB", shown),
    };
    for (const char* name : {"file-out", "folder-out", "absolute-out", "sibling-out", "hidden-file",
                             "hidden-folder", "broken"})
        rows.push_back(file_row("/list/" + std::string(name), name, "0", epoch));
    for (const std::string& row : rows) EXPECT_NE(body.find(row), std::string::npos) << row;
    EXPECT_EQ(body.find("iconoir-folder\"></i></td><td><a href=\"/list/folder-out"),
              std::string::npos);
    // The whole fixture as the served folder: every target lies inside.
    const std::string wide = table_body(page("list", "srv/list", config));
    EXPECT_NE(wide.find(file_row("/list/file-out", "file-out", "8.0 kiB", shown)),
              std::string::npos);
    EXPECT_NE(wide.find(folder_row("/list/folder-out/", "folder-out", shown)), std::string::npos);
}

// A page's links come from the folder's names, not from how the request
// spelled its path: a request padded with "./" or taking a round trip
// through ".." makes a page that differs only in its title and heading.
TEST_F(Listing, LinksDoNotDependOnTheSpellingOfThePath) {
    make_folder("srv");
    make_folder("srv/sub");
    make_folder("srv/sub/inner");
    for (int i = 0; i < 20; ++i) make_file("srv/sub/f" + std::to_string(i), i);
    const std::string plain = page("sub", "srv/sub");
    std::string padded = "sub";
    for (int i = 0; i < 4000; ++i) padded += "/.";
    for (const std::string& relative : {padded, std::string("sub//inner/.."),
                                        std::string("inner/../sub"), std::string("sub/./")}) {
        SCOPED_TRACE(relative.substr(0, 40));
        const std::string p = page(relative, "srv/sub");
        EXPECT_EQ(table_body(p), table_body(plain));
        EXPECT_EQ(p.size(), plain.size() + 2 * (relative.size() - std::string_view("sub").size()));
    }
}

TEST_F(Listing, RootFilesNamedLikeFixedRoutesLinkPastThem) {
    make_folder("srv");
    make_folder("srv/sub");
    make_file("srv/logo.png", 1);
    make_file("srv/dummy.htm", 2);
    make_file("srv/sub/styles.css", 3);
    Config config;
    config.debug = true;

    const std::string body = table_body(page("", "srv", config));
    EXPECT_NE(body.find(file_row("/logo%2Epng", "logo.png", "1 bytes", epoch)), std::string::npos)
        << body;
    EXPECT_NE(body.find(file_row("/dummy%2Ehtm", "dummy.htm", "2 bytes", epoch)), std::string::npos)
        << body;
    EXPECT_EQ(table_body(page("sub", "srv/sub", config)),
              parent_row("/") + file_row("/sub/styles.css", "styles.css", "3 bytes", epoch));
}

TEST_F(Listing, EmptyFolderAwayFromRootHasOnlyTheParentRow) {
    make_folder("empty");
    const std::string p = page("a/empty", "empty");
    EXPECT_EQ(table_body(p), parent_row("/a/"));
    EXPECT_NE(p.find("<title>Directory listing of /a/empty</title>"), std::string::npos);
    EXPECT_NE(p.find("<h1>Directory listing of /a/empty</h1>"), std::string::npos);
}

TEST_F(Listing, UnreadableFolderListsNoEntries) {
    make_file("plain", 10);
    make_folder("gone");
    ASSERT_EQ(::rmdir(path("gone").c_str()), 0);

    struct Case {
        const char* name;
        std::string_view relative;
        std::string_view folder;
        std::string body;
    };
    const Case cases[] = {
        {"not open, at the root", "", "gone", ""},
        {"not open, away from the root", "gone", "gone", parent_row("/")},
        {"a file, not a folder", "plain", "plain", parent_row("/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = page(c.relative, c.folder);
        EXPECT_EQ(table_body(p), c.body);
        EXPECT_TRUE(p.ends_with("</p></footer>\n</body>\n</html>"));
    }

    // Removed after it was opened: nothing is left to list, and the name,
    // now free, is not looked at.
    make_folder("removed");
    make_file("removed/x");
    UniqueFd removed(::open(path("removed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(removed);
    fs::remove_all(path("removed"));
    make_folder("removed");
    make_file("removed/y");
    EXPECT_EQ(table_body(page_of("removed", std::move(removed))), parent_row("/"));
}

// The page shows the folder that was opened, whatever its name leads to by
// the time the entries are read: another folder swapped into its place, or
// a link to one.
TEST_F(Listing, EntriesComeFromTheOpenFolderNotItsName) {
    make_folder("srv");
    make_folder("srv/d");
    make_file("srv/d/inside", 1);
    make_folder("elsewhere");
    make_file("elsewhere/outside", 2);
    make_link("../elsewhere", "srv/link");

    UniqueFd opened(::open(path("srv/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    ASSERT_EQ(::renameat2(AT_FDCWD, path("srv/d").c_str(), AT_FDCWD, path("srv/link").c_str(),
                          RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    ASSERT_TRUE(fs::is_symlink(path("srv/d")));

    EXPECT_EQ(table_body(page_of("d", std::move(opened))),
              parent_row("/") + file_row("/d/inside", "inside", "1 bytes", epoch));
}

TEST_F(Listing, DatesAreEpochUnlessModificationTimesAreShown) {
    make_folder("srv");
    make_folder("srv/d");
    make_file("srv/f", 1);
    // 22:12:59.9 must show 22:12: the fraction is dropped, not rounded.
    set_mtime("srv/f", 1699999979, 900000000);
    set_mtime("srv/d", 1700000000, 0);

    EXPECT_EQ(table_body(page("", "srv")),
              folder_row("/d/", "d", epoch) + file_row("/f", "f", "1 bytes", epoch));

    Config config;
    config.showLastModified = true;
    EXPECT_EQ(table_body(page("", "srv", config)),
              folder_row("/d/", "d", "14-Nov-2023 22:13") +
                  file_row("/f", "f", "1 bytes", "14-Nov-2023 22:12"));
}

TEST_F(Listing, TimesBeforeEpochRoundDown) {
    make_folder("srv");
    make_file("srv/old");
    // Half a second before the epoch: whole seconds are counted down to -1.
    set_mtime("srv/old", -1, 500000000);
    struct stat st;
    ASSERT_EQ(::stat(path("srv/old").c_str(), &st), 0);
    if (st.st_mtim.tv_sec != -1 || st.st_mtim.tv_nsec != 500000000)
        GTEST_SKIP() << "the file system does not keep times before 1970";

    Config config;
    config.showLastModified = true;
    EXPECT_EQ(table_body(page("", "srv", config)),
              file_row("/old", "old", "0", "31-Dec-1969 23:59"));
}

TEST_F(Listing, FooterFollowsServerSignature) {
    make_folder("srv");
    struct Case {
        std::uint8_t signature;
        std::string_view footer;
    };
    const Case cases[] = {
        {0, ""},
        {1, "Tarnwick - <a href=\"/6b7a71786a.html\">User manual</a>"},
        {2, "Tarnwick version 0.5.1 - <a href=\"/6b7a71786a.html\">User manual</a>"},
        {7, "Tarnwick version 0.5.1 - <a href=\"/6b7a71786a.html\">User manual</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.signature));
        Config config;
        config.showServerSignature = c.signature;
        EXPECT_TRUE(page("", "srv", config)
                        .ends_with("\n</table>\n<footer><p>" + std::string(c.footer) +
                                   "</p></footer>\n</body>\n</html>"));
    }
}

TEST_F(Listing, SizeTextsFollowUnitStyle) {
    struct Case {
        const char* name;
        off_t size;
        bool short_units;
        std::string_view text;
    };
    const Case cases[] = {
        {"empty-long", 0, false, "0"},      {"empty-short", 0, true, "0"},
        {"one-long", 1, false, "1 bytes"},  {"under-k-short", 1023, true, "1023"},
        {"k-long", 1536, false, "1.5 kiB"}, {"k-short", 1536, true, "1.5K"},
        {"m-short", 3 << 20, true, "3.0M"}, {"g-long", off_t{5} << 30, false, "5.0 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_folder(c.name);
        make_file(std::string(c.name) + "/f", c.size);
        Config config;
        config.shortSizeUnits = c.short_units;
        EXPECT_EQ(table_body(page("", c.name, config)), file_row("/f", "f", c.text, epoch));
    }
}

TEST_F(Listing, SymbolicLinksAreFollowed) {
    make_folder("target");
    make_file("target.txt", 1024);
    make_folder("srv");
    make_link("../target", "srv/to-folder");
    make_link("../target.txt", "srv/to-file");
    make_link("../nowhere", "srv/broken");
    set_mtime("target", 1700000000, 0);
    set_mtime("target.txt", 1700000000, 0);
    set_mtime("srv/to-folder", 951782400, 0, /*follow=*/false);
    set_mtime("srv/to-file", 951782400, 0, /*follow=*/false);
    set_mtime("srv/broken", 951782400, 0, /*follow=*/false);
    Config config;
    config.showLastModified = true;

    const std::string body = table_body(page("", "srv", config));
    // The link's own time and size never show: the target's do, or nothing.
    EXPECT_TRUE(body.starts_with(folder_row("/to-folder/", "to-folder", "14-Nov-2023 22:13")))
        << body;
    EXPECT_NE(body.find(file_row("/to-file", "to-file", "1.0 kiB", "14-Nov-2023 22:13")),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(file_row("/broken", "broken", "0", epoch)), std::string::npos) << body;

    // Without dates a real folder needs no metadata query; a link to one
    // still does, and is still a folder.
    const std::string plain = table_body(page("", "srv"));
    EXPECT_TRUE(plain.starts_with(folder_row("/to-folder/", "to-folder", epoch))) << plain;
    EXPECT_NE(plain.find(file_row("/to-file", "to-file", "1.0 kiB", epoch)), std::string::npos)
        << plain;
}

TEST_F(Listing, NamesAreEscapedInTextAndHref) {
    make_folder("srv");
    struct Case {
        std::string_view name;
        std::string_view href;
        std::string_view text;
    };
    const Case cases[] = {
        // Link texts are escaped for HTML; hrefs are percent-encoded where a
        // client would change or cut them, and escaped for HTML where not.
        {"a<b>c", "/a%3Cb%3Ec", "a&lt;b&gt;c"},
        {"say \"hi\"", "/say%20%22hi%22", "say &quot;hi&quot;"},
        {"it's", "/it&#39;s", "it&#39;s"},
        {"R&D", "/R&amp;D", "R&amp;D"},
        {"%41", "/%2541", "%41"},
        {"a?b", "/a%3Fb", "a?b"},
        {"c#d", "/c%23d", "c#d"},
        {"100%&", "/100%25&amp;", "100%&amp;"},
        {"back\\slash +=;", "/back%5Cslash%20+=;", "back\\slash +=;"},
    };
    for (const Case& c : cases) make_file("srv/" + std::string(c.name));

    const std::string body = table_body(page("", "srv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(body.find(file_row(c.href, c.text, "0", epoch)), std::string::npos) << body;
    }
}

TEST_F(Listing, RelativePathIsEscapedInHeadingAndEncodedInHrefs) {
    make_folder("srv");
    make_file("srv/f");
    const std::string p = page("R&D/<50%>/q?#", "srv");
    EXPECT_NE(p.find("<title>Directory listing of /R&amp;D/&lt;50%&gt;/q?#</title>"),
              std::string::npos);
    EXPECT_NE(p.find("<h1>Directory listing of /R&amp;D/&lt;50%&gt;/q?#</h1>"), std::string::npos);
    EXPECT_EQ(table_body(p), parent_row("/R&amp;D/%3C50%25%3E/") +
                                 file_row("/R&amp;D/%3C50%25%3E/q%3F%23/f", "f", "0", epoch));
}

TEST_F(Listing, IllFormedUtf8IsReplacedInTextAndKeptEncodedInHrefs) {
    make_folder("srv");
    struct Case {
        const char* what;
        std::string_view name;
        std::string_view shown;
        std::string_view href;
    };
    // In the text each maximal ill-formed subpart becomes one U+FFFD; the
    // href keeps every byte, so that the link leads to the file.
    const Case cases[] = {
        {"well-formed two, three and four bytes", "ok-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80",
         "ok-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80", "/ok-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80"},
        {"stray bytes",
         "a\xFF\xFE"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b",
         "/a%FF%FEb"},
        {"lone continuation", "c\x80", "c\xEF\xBF\xBD", "/c%80"},
        {"truncated at the end", "d\xE2\x82", "d\xEF\xBF\xBD", "/d%E2%82"},
        {"truncated before ASCII", "e\xF0\x9F\x98<", "e\xEF\xBF\xBD&lt;", "/e%F0%9F%98%3C"},
        {"overlong", "f\xC0\xAF", "f\xEF\xBF\xBD\xEF\xBF\xBD", "/f%C0%AF"},
        {"overlong three bytes", "g\xE0\x80\xAF", "g\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "/g%E0%80%AF"},
        {"surrogate", "h\xED\xA0\x80", "h\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "/h%ED%A0%80"},
        {"above U+10FFFF", "i\xF4\x90\x80\x80", "i\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "/i%F4%90%80%80"},
        {"highest code point", "j\xF4\x8F\xBF\xBF", "j\xF4\x8F\xBF\xBF", "/j\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) make_file("srv/" + std::string(c.name));

    const std::string body = table_body(page("", "srv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(body.find(file_row(c.href, c.shown, "0", epoch)), std::string::npos) << body;
    }
}

// The bound is what a page is charged before it is built: it must not fall
// short of the page, nor be so loose that it keeps other pages waiting.
TEST_F(Listing, TheSizeBoundCoversThePageWithoutMuchToSpare) {
    make_folder("srv");
    make_folder("srv/sub");
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        make_file("srv/file-" + n + std::string(static_cast<std::size_t>(i % 40), 'x') + ".txt",
                  static_cast<off_t>(i) * 100000);
        if (i % 10 == 0) make_folder("srv/sub-" + n);
    }
    Config dated;
    dated.showLastModified = true;
    dated.showServerSignature = 2;
    struct Case {
        const char* what;
        std::string_view relative;
        Config config;
    };
    const Case cases[] = {
        {"root", "", {}},
        {"a long path repeated in every href", "a/rather/long/path/below/the/root/of/it/all", {}},
        {"dates and signature", "sub", dated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t size = page(c.relative, "srv", c.config).size();
        const UniqueFd folder(::open(path("srv").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::size_t bound = listing_size_bound(c.relative, FolderEntries::read(folder.get()));
        EXPECT_GE(bound, size);
        EXPECT_LE(bound, size + size / 2);
    }
}

TEST_F(Listing, EntriesAreReadOnceAndThePageIsBuiltFromThem) {
    make_folder("srv");
    make_folder("srv/sub");
    for (int i = 0; i < 200; ++i) make_file("srv/f" + std::to_string(i), i == 7 ? 5 : 0);
    const std::string full = page("", "srv");
    const UniqueFd folder(::open(path("srv").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const FolderEntries entries = FolderEntries::read(folder.get());
    EXPECT_EQ(entries.count(), 201u);
    std::size_t folders = 0;
    entries.for_each([&](const FolderEntries::Entry& e) {
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
        if (e.name == "sub") folders += e.type == DT_DIR || e.type == DT_UNKNOWN;
    });
    EXPECT_EQ(folders, 1u);
    // A name that went away after the reading is still a row, of a file of
    // size 0, as a broken link is; one that came is not.
    ASSERT_EQ(::unlink(path("srv/f7").c_str()), 0);
    make_file("srv/late");
    const auto r = render_listing(place_of(""), folder.get(), entries, Config{});
    std::string expected = full;
    const std::string row = ">f7</a></td><td>5 bytes</td>";
    ASSERT_NE(expected.find(row), std::string::npos);
    expected.replace(expected.find(row), row.size(), ">f7</a></td><td>0</td>");
    EXPECT_EQ(std::get<std::string>(r.body), expected);

    // Storage handed in, with an older page still in it, is written over.
    std::string room(64 * 1024, '#');
    const char* room_bytes = room.data();
    const auto again =
        render_listing(place_of(""), folder.get(), entries, Config{}, std::move(room));
    EXPECT_EQ(std::get<std::string>(again.body), expected);
    EXPECT_EQ(std::get<std::string>(again.body).data(), room_bytes);
}

}  // namespace
}  // namespace tarnwick
