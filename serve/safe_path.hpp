// Maps a request's relative path to a location inside the served folder.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/unique_fd.hpp"

namespace tarnwick {

/// What kind of location a resolved path names: a regular file, a folder,
/// or anything else (also a location whose metadata cannot be read).
enum class LocationKind { file, folder, other };

/// The location exists and lies inside the served folder (or is it).
struct Resolved {
    std::string path;  ///< canonical
    LocationKind kind = LocationKind::other;  ///< links followed
    /// A file or folder that resolving opened for reading on the way, so
    /// that it need not be looked up again; a file only when that did not
    /// wait for a disk. Not open otherwise.
    UniqueFd opened;
};

/// The location cannot be resolved (does not exist, access denied, bad name).
struct Missing {
    std::error_code error;
};

/// The location exists but lies outside the served folder.
struct Traversal {};

using SafePathOutcome = std::variant<Resolved, Missing, Traversal>;

/// Joins `relative` to `base`, lets the file system resolve the result
/// completely, and checks that it lies inside the resolved `base`, comparing
/// whole components. Nothing is cached between calls.
SafePathOutcome resolve_safe_path(std::string_view base, std::string_view relative);

}  // namespace tarnwick
