// The HTML page that answers a request for a folder.
#pragma once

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

}  // namespace tarnwick
