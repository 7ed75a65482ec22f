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

/// The 200 listing page of the open `folder`, whose `entries` have been
/// read, reached under the request's `relative_path`. Each entry's metadata
/// is read from `folder` now; a folder that is not open lists no entries.
/// The page is written into the storage of `room`, whatever it holds.
http::Response render_listing(std::string_view relative_path, int folder,
                              const FolderEntries& entries, const Config& config,
                              std::string room = {});

/// The same, reading the entries of `folder` first.
http::Response render_listing(std::string_view relative_path, UniqueFd folder,
                              const Config& config);

/// About how many bytes the page of `entries`, reached under
/// `relative_path`, takes at most; names that need escaping make it longer.
std::size_t listing_size_bound(std::string_view relative_path, const FolderEntries& entries);

}  // namespace tarnwick
