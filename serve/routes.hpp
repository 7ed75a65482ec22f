// The fixed routes: the built-in resources, and the test routes of `debug`.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

/// The name of the file that answers `path` (a request path as it arrived,
/// before any percent-decoding) when it is a fixed route; nothing when it
/// takes the general route. The test routes count only when `debug` is on.
std::optional<std::string_view> fixed_route_file(std::string_view path, bool debug);

}  // namespace tarnwick
