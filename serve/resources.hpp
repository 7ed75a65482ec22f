// The resources compiled into the program.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

/// The built-in bytes for "resources/styles.css", "resources/logo.png" or
/// "resources/manual.html"; nothing for any other name.
std::optional<std::string_view> builtin_resource(std::string_view name);

}  // namespace tarnwick
