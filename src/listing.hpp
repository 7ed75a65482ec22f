// The HTML page that answers a request for a folder.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "src/config.hpp"

namespace tarnwick {

/// The 200 listing page of `folder` (a canonical path), reached under the
/// request's `relative_path`; a folder that cannot be read lists no entries.
http::Response render_listing(std::string_view relative_path, const std::string& folder,
                              const Config& config);

}  // namespace tarnwick
