// The HTML page that answers a request for a folder.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/message.hpp"
#include "process/config.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick {

/// The 200 listing page of the open `folder`, reached under the request's
/// `relative_path`; a folder that is not open or cannot be read lists no
/// entries.
http::Response render_listing(std::string_view relative_path, UniqueFd folder,
                              const Config& config);

/// About how many bytes the page of the open `folder` would take if it were
/// built now, found by reading the folder's names only (a small part of the
/// work of a page); the descriptor is left at its start. Names that need
/// escaping make the page longer than this.
std::size_t listing_size_bound(std::string_view relative_path, int folder);

}  // namespace tarnwick
