// The HTML page that answers a request for a folder.
#pragma once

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

}  // namespace tarnwick
