#include "serve/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "serve/formatters.hpp"
#include "serve/links.hpp"
#include "serve/safe_path.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view page_head_1 =
    "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n<title>Directory listing of /";
constexpr std::string_view page_head_2 =
    "</title>\n<link rel=\"stylesheet\" href=\"/styles.css\"/>\n</head>\n<body>\n"
    "<h1>Directory listing of /";
constexpr std::string_view page_head_3 =
    "</h1>\n<table>\n<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n";
constexpr std::string_view parent_row_1 =
    "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"";
constexpr std::string_view parent_row_2 = "\">[parent folder]</a></td><td></td><td></td></tr>";
constexpr std::string_view page_foot_1 = "\n</table>\n<footer><p>";
constexpr std::string_view page_foot_2 = "</p></footer>\n</body>\n</html>";

constexpr std::string_view signature_name =
    "Tarnwick - <a href=\"/6b7a71786a.html\">User manual</a>";
constexpr std::string_view signature_version =
    "Tarnwick version 0.5.1 - <a href=\"/6b7a71786a.html\">User manual</a>";

constexpr std::string_view folder_row_1 =
    "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"";
constexpr std::string_view folder_row_2 = "/</a></td><td></td><td>";
constexpr std::string_view file_row_1 = "<tr><td></td><td><a href=\"";
constexpr std::string_view file_row_2 = "</a></td><td>";
constexpr std::string_view row_link_mid = "\">";
constexpr std::string_view row_cell_sep = "</td><td>";
constexpr std::string_view row_end = "</td></tr>";

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Appends `bytes` as UTF-8 text (ill-formed parts replaced by U+FFFD) with
// the characters that HTML gives a meaning escaped. Unchanged runs are
// copied in one piece.
void append_escaped(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            std::string_view replacement;
            switch (c) {
                case '&': replacement = "&amp;"; break;
                case '<': replacement = "&lt;"; break;
                case '>': replacement = "&gt;"; break;
                case '"': replacement = "&quot;"; break;
                case '\'': replacement = "&#39;"; break;
                default: ++i; continue;
            }
            out.append(bytes.data() + run, i - run);
            out.append(replacement);
            run = ++i;
            continue;
        }
        const int length = utf8_sequence_length(bytes.substr(i));
        if (length > 0) {
            i += static_cast<std::size_t>(length);
            continue;
        }
        out.append(bytes.data() + run, i - run);
        out.append(replacement_character);
        i += static_cast<std::size_t>(-length);
        run = i;
    }
    out.append(bytes.data() + run, n - run);
}

// The metadata that an entry's row shows, read from `folder` without
// following a symbolic link, into `st`. A link shows its target's, only
// when the target lies where a request could be served it from; otherwise
// the link is listed as a broken one is, and nothing of the target shows.
// Its place is proven on the object opened, whose metadata is then read.
bool read_entry_metadata(int folder, const char* name, std::string_view served_root,
                         struct stat& st) {
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    const UniqueFd target(::openat(folder, name, O_PATH | O_CLOEXEC));
    return target && servable_from(served_root, target.get()) && ::fstat(target.get(), &st) == 0;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/// What one entry's row shows, read before the rows are written: the folder
/// rows come first, so the entries are gone through twice.
struct EntryFacts {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    bool is_folder = false;
    bool known = false;  ///< its metadata could be read
};

/// What every row of one page shares, made once for the page.
struct RowContext {
    std::string href_prefix;
    SizeUnits units;
    bool debug;
    // Rows mostly show the same date (the epoch, unless times are shown):
    // the text of the last one is kept for the next.
    std::int64_t date_seconds = 0;
    std::string date_text;

    void append_date_of(std::string& out, std::int64_t seconds) {
        if (date_text.empty() || seconds != date_seconds) {
            date_text.clear();
            append_date(date_text, seconds);
            date_seconds = seconds;
        }
        out.append(date_text);
    }
};

void append_folder_row(std::string& out, RowContext& row, std::string_view name,
                       std::int64_t seconds) {
    out.append(folder_row_1);
    append_entry_href_after(out, row.href_prefix, name, true, row.debug);
    out.append(row_link_mid);
    append_escaped(out, name);
    out.append(folder_row_2);
    row.append_date_of(out, seconds);
    out.append(row_end);
}

void append_file_row(std::string& out, RowContext& row, std::string_view name,
                     const EntryFacts& facts) {
    out.append(file_row_1);
    append_entry_href_after(out, row.href_prefix, name, false, row.debug);
    out.append(row_link_mid);
    append_escaped(out, name);
    out.append(file_row_2);
    append_size(out, facts.known ? facts.size : 0, row.units);
    out.append(row_cell_sep);
    row.append_date_of(out, facts.seconds);
    out.append(row_end);
}

}  // namespace

FolderEntries FolderEntries::read(int folder) {
    FolderEntries entries;
    if (folder < 0) return entries;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
        // The end, or an error: either way the entries read so far are listed.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            entries.records_.push_back(static_cast<char>(entry->d_type));
            entries.records_.append(entry->d_name);
            entries.records_.push_back('\0');
            ++entries.count_;
        }
    }
    return entries;
}

http::Response render_listing(const FolderPlace& place, int folder, const FolderEntries& entries,
                              const Config& config, std::string room) {
    const SizeUnits units = config.shortSizeUnits ? SizeUnits::short_names : SizeUnits::long_names;
    const std::string_view relative_path = place.relative_path;

    // Entries and their metadata come from the open folder, never from its
    // name: by now the name may lead somewhere else.
    std::vector<EntryFacts> facts;
    if (folder >= 0) {
        facts.reserve(entries.count());
        // Without search permission on the folder no entry's metadata can be
        // read, and every entry, folders included, becomes a file row.
        const bool skip_folder_stat =
            !config.showLastModified && ::faccessat(folder, ".", X_OK, AT_EACCESS) == 0;
        entries.for_each([&](const FolderEntries::Entry& entry) {
            EntryFacts& f = facts.emplace_back();
            // No request is served these names at the top of the served
            // folder: they are left out there, and listed everywhere else.
            if (place.top && entry.name.front() == '.') return;
            // Follows symbolic links that lead inside; a broken one is a file
            // of size 0. A folder row needs neither size nor, without dates
            // shown, a time: for an entry that the folder itself records as
            // a folder (not a link) the metadata query is left out.
            if (entry.type == DT_DIR && skip_folder_stat) {
                f.is_folder = true;
                return;
            }
            struct stat st;
            // The names are whole C strings in the entries' storage.
            f.known = read_entry_metadata(folder, entry.name.data(), place.served_root, st);
            if (!f.known) return;
            f.is_folder = S_ISDIR(st.st_mode);
            f.size = static_cast<std::uint64_t>(st.st_size);
            // tv_sec is already the floor of the time: tv_nsec is never negative.
            if (config.showLastModified) f.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        });
    }

    std::string page = std::move(room);
    page.clear();
    page.reserve(listing_size_bound(relative_path, entries));
    page.append(page_head_1);
    append_escaped(page, relative_path);
    page.append(page_head_2);
    append_escaped(page, relative_path);
    page.append(page_head_3);
    if (!relative_path.empty()) {
        page.append(parent_row_1);
        append_parent_href(page, relative_path);
        page.append(parent_row_2);
    }
    RowContext row{entry_href_prefix(relative_path), units, config.debug};
    // Folders first, then files, each group in the folder's order.
    for (const bool folders : {true, false}) {
        std::size_t i = 0;
        entries.for_each([&](const FolderEntries::Entry& entry) {
            if (i >= facts.size()) return;
            const EntryFacts& f = facts[i++];
            if (f.is_folder != folders || (place.top && entry.name.front() == '.')) return;
            if (folders)
                append_folder_row(page, row, entry.name, f.seconds);
            else
                append_file_row(page, row, entry.name, f);
        });
    }

    const std::string_view footer = config.showServerSignature == 0   ? std::string_view{}
                                    : config.showServerSignature == 1 ? signature_name
                                                                      : signature_version;
    page.append(page_foot_1);
    page.append(footer);
    page.append(page_foot_2);

    http::Response response;
    response.status = 200;
    response.body = std::move(page);
    return response;
}

http::Response render_listing(const FolderPlace& place, UniqueFd folder, const Config& config) {
    const FolderEntries entries = FolderEntries::read(folder.get());
    return render_listing(place, folder.get(), entries, config);
}

std::size_t listing_size_bound(std::string_view relative_path, const FolderEntries& entries) {
    // At most this long: a size text ("1023.9 kiB") and a date text
    // ("05-Mar-2024 14:07", or a year of more digits).
    constexpr std::size_t size_text = 16;
    constexpr std::size_t date_text = 32;
    std::string scratch;
    append_escaped(scratch, relative_path);
    const std::size_t title = scratch.size();
    scratch.clear();
    append_parent_href(scratch, relative_path);
    const std::size_t parent_href = scratch.size();
    scratch.clear();
    // The href of an entry with an empty name: the part that every entry's
    // href shares.
    append_entry_href(scratch, relative_path, {}, false, false);
    const std::size_t href_prefix = scratch.size();
    // A file row is the longer of the two kinds.
    const std::size_t row = file_row_1.size() + href_prefix + row_link_mid.size() +
                            file_row_2.size() + size_text + row_cell_sep.size() + date_text +
                            row_end.size();

    return page_head_1.size() + page_head_2.size() + page_head_3.size() + 2 * title +
           parent_row_1.size() + parent_href + parent_row_2.size() + page_foot_1.size() +
           signature_version.size() + page_foot_2.size() + entries.count() * row +
           2 * entries.name_bytes();
}

}  // namespace tarnwick
