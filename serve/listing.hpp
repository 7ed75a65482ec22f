// The HTML page that answers a request for a folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "process/config.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick {

/// The 200 listing page of `folder` (a canonical path), reached under the
/// request's `relative_path`; a folder that cannot be read lists no entries.
/// `opened`, when open, is the folder already opened for reading; otherwise
/// the folder is opened by its path.
http::Response render_listing(std::string_view relative_path, const std::string& folder,
                              const Config& config, UniqueFd opened = {});

/// About how many bytes the page of `folder` would take if it were built now,
/// found by reading the folder's names only (a small part of the work of a
/// page). `opened`, when not -1, is the folder opened for reading; it is left
/// as it is. Names that need escaping make the page longer than this.
std::size_t listing_size_bound(std::string_view relative_path, const std::string& folder,
                               int opened = -1);

}  // namespace tarnwick
