// The HTML page that answers a request for a folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "http/message.hpp"
#include "process/config.hpp"

namespace tarnwick {

/// The entries of an open folder but "." and "..", read once, each with the
/// kind that the folder records for it: what a page is built from.
class FolderEntries {
public:
    struct Entry {
        std::string_view name;
        unsigned char type;  ///< a dirent d_type: DT_DIR, DT_LNK, DT_UNKNOWN...
    };

    /// Reads the entries of `folder` from its position to its end; a folder
    /// that is not open or cannot be read has none (or those read before the
    /// error).
    static FolderEntries read(int folder);

    std::size_t count() const noexcept { return count_; }
    /// The bytes of all names together.
    std::size_t name_bytes() const noexcept { return records_.size() - 2 * count_; }

    /// Calls `visit(Entry)` for each entry, in the folder's order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        std::size_t at = 0;
        while (at < records_.size()) {
            const auto type = static_cast<unsigned char>(records_[at]);
            const std::size_t end = records_.find('\0', at + 1);
            visit(Entry{std::string_view(records_).substr(at + 1, end - at - 1), type});
            at = end + 1;
        }
    }

private:
    std::string records_;  ///< per entry: its type byte, its name, a NUL
    std::size_t count_ = 0;
};

/// Where a listed folder lies, as resolving its path found it.
struct FolderPlace {
    /// The request's relative path: the page's title and heading, and, with
    /// its dot segments removed, the start of every link.
    std::string_view relative_path;
    /// The served folder's canonical path. A link among the entries whose
    /// target lies outside it (or below a name at its top that begins with a
    /// dot) is listed as a broken link is, with nothing of its target shown.
    std::string_view served_root;
    /// The folder is the served folder itself, however the path reached it:
    /// its entries whose names begin with a dot are left out.
    bool top = false;
};

/// The 200 listing page of the open `folder` at `place`, whose `entries`
/// have been read. Each entry's metadata is read from `folder` now; a folder
/// that is not open lists no entries. The page is written into the storage
/// of `room`, whatever it holds.
http::Response render_listing(const FolderPlace& place, int folder, const FolderEntries& entries,
                              const Config& config, std::string room = {});

/// The same, reading the entries of `folder` first.
http::Response render_listing(const FolderPlace& place, UniqueFd folder, const Config& config);

/// About how many bytes the page of `entries`, reached under
/// `relative_path`, takes at most; names that need escaping make it longer.
std::size_t listing_size_bound(std::string_view relative_path, const FolderEntries& entries);

}  // namespace tarnwick
