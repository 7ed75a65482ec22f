// The HTML page that answers a request for a folder.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "src/config.hpp"
#include "src/unique_fd.hpp"

namespace tarnwick {

/// The 200 listing page of `folder` (a canonical path), reached under the
/// request's `relative_path`; a folder that cannot be read lists no entries.
http::Response render_listing(std::string_view relative_path, const std::string& folder,
                              const Config& config);

/// The same for a folder that the caller has already opened for reading;
/// not open, the folder is opened by its path.
http::Response render_listing(std::string_view relative_path, const std::string& folder,
                              const Config& config, UniqueFd opened);

}  // namespace tarnwick
