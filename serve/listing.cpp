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

#include "serve/formatters.hpp"
#include "base/text.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view page_head_1 =
    "<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n<title>Directory listing of /";
constexpr std::string_view page_head_2 =
    "</title>\n<link rel=\"stylesheet\" href=\"/styles.css\"/>\n</head>\n<body>\n"
    "<h1>Directory listing of /";
constexpr std::string_view page_head_3 =
    "</h1>\n<table>\n<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n";
constexpr std::string_view parent_row =
    "<tr><td><i class=\"iconoir-arrow-up\"></i></td><td><a href=\"..\">[parent folder]</a>"
    "</td><td></td><td></td></tr>";
constexpr std::string_view page_foot_1 = "\n</table>\n<footer><p>";
constexpr std::string_view page_foot_2 = "</p></footer>\n</body>\n</html>";

constexpr std::string_view signature_name =
    "Tarnwick - <a href=\"/6b7a71786a.html\">User manual</a>";
constexpr std::string_view signature_version =
    "Tarnwick version 0.5.1 - <a href=\"/6b7a71786a.html\">User manual</a>";

constexpr std::string_view folder_row_1 = "<tr><td><i class=\"iconoir-folder\"></i></td><td><a href=\"";
constexpr std::string_view folder_row_2 = "/</a></td><td></td><td>";
constexpr std::string_view file_row_1 = "<tr><td></td><td><a href=\"";
constexpr std::string_view file_row_2 = "</a></td><td>";
constexpr std::string_view row_link_mid = "\">";
constexpr std::string_view row_cell_sep = "</td><td>";
constexpr std::string_view row_end = "</td></tr>";

// Room for the head and a few dozen rows before the first reallocation;
// beyond that both buffers grow geometrically.
constexpr std::size_t initial_capacity = 16384;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Where a name is inserted: as the link's text, or inside an href.
enum class Slot { text, href };

template <Slot slot>
constexpr std::string_view replacement_for(unsigned char c) {
    if constexpr (slot == Slot::href) {
        // The server percent-decodes request paths and cuts them at "?" and
        // "#" (RFC 3986 section 3.3), so these three must reach it encoded
        // or the link leads to another file.
        switch (c) {
        case '%': return "%25";
        case '?': return "%3F";
        case '#': return "%23";
        default: break;
        }
    }
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
    }
}

// Appends `bytes` as UTF-8 text (ill-formed parts replaced by U+FFFD) with
// the characters that `slot` requires escaped. Unchanged runs are copied in
// one piece.
template <Slot slot>
void append_escaped(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            const std::string_view replacement = replacement_for<slot>(c);
            if (replacement.empty()) {
                ++i;
                continue;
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

void append_href(std::string& out, std::string_view relative_path, std::string_view name) {
    out.push_back('/');
    if (!relative_path.empty()) {
        append_escaped<Slot::href>(out, relative_path);
        out.push_back('/');
    }
    append_escaped<Slot::href>(out, name);
}

// Closes the folder's descriptor however the listing ends.
class Folder {
public:
    explicit Folder(UniqueFd opened) {
        if (!opened)
            return;
        dir_ = ::fdopendir(opened.get());
        if (dir_ != nullptr)
            opened.release();
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }

    DIR* get() const noexcept { return dir_; }

private:
    DIR* dir_ = nullptr;
};

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

http::Response render_listing(std::string_view relative_path, UniqueFd folder,
                              const Config& config) {
    const SizeUnits units = config.shortSizeUnits ? SizeUnits::short_names : SizeUnits::long_names;

    // The page buffer takes the folder rows directly after the head; file
    // rows collect in their own buffer and are appended once all are known.
    std::string page;
    page.reserve(initial_capacity);
    page.append(page_head_1);
    append_escaped<Slot::text>(page, relative_path);
    page.append(page_head_2);
    append_escaped<Slot::text>(page, relative_path);
    page.append(page_head_3);
    if (!relative_path.empty())
        page.append(parent_row);

    std::string files;
    files.reserve(initial_capacity);
    // Entries and their metadata come from the open folder, never from its
    // name: by now the name may lead somewhere else.
    const Folder dir(std::move(folder));
    if (DIR* d = dir.get()) {
        const int fd = ::dirfd(d);
        // Without search permission on the folder no entry's metadata can be
        // read, and every entry, folders included, becomes a file row.
        const bool skip_folder_stat =
            !config.showLastModified && ::faccessat(fd, ".", X_OK, AT_EACCESS) == 0;
        // readdir() ends with a null pointer both at the end and on an
        // error; either way the entries read so far are listed.
        while (const dirent* entry = ::readdir(d)) {
            const char* raw = entry->d_name;
            if (is_dot_or_dot_dot(raw))
                continue;
            const std::string_view name(raw);

            // Follows symbolic links; a broken one is a file of size 0. A
            // folder row needs neither size nor, without dates shown, a time:
            // for an entry that the folder itself records as a folder (not
            // a link) the metadata query is left out.
            struct stat st;
            bool known = false;
            bool is_folder = false;
            if (entry->d_type == DT_DIR && skip_folder_stat) {
                is_folder = true;
            } else {
                known = ::fstatat(fd, raw, &st, 0) == 0;
                is_folder = known && S_ISDIR(st.st_mode);
            }
            // tv_sec is already the floor of the time: tv_nsec is never negative.
            const std::int64_t seconds =
                known && config.showLastModified ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;

            std::string& out = is_folder ? page : files;
            if (is_folder) {
                out.append(folder_row_1);
                append_href(out, relative_path, name);
                out.append(row_link_mid);
                append_escaped<Slot::text>(out, name);
                out.append(folder_row_2);
            } else {
                out.append(file_row_1);
                append_href(out, relative_path, name);
                out.append(row_link_mid);
                append_escaped<Slot::text>(out, name);
                out.append(file_row_2);
                append_size(out, known ? static_cast<std::uint64_t>(st.st_size) : 0, units);
                out.append(row_cell_sep);
            }
            append_date(out, seconds);
            out.append(row_end);
        }
    }

    const std::string_view footer = config.showServerSignature == 0   ? std::string_view{}
                                    : config.showServerSignature == 1 ? signature_name
                                                                      : signature_version;
    page.reserve(page.size() + files.size() + page_foot_1.size() + footer.size() +
                 page_foot_2.size());
    page.append(files);
    page.append(page_foot_1);
    page.append(footer);
    page.append(page_foot_2);

    http::Response response;
    response.status = 200;
    response.body = std::move(page);
    return response;
}

}  // namespace tarnwick
