// Maps a request's relative path to a location inside the served folder.
#pragma once

#include <sys/stat.h>

#include <optional>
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
///
/// The folder's contents may change at any time, so a name is only good for
/// the moment it was checked: whatever the request goes on to read must come
/// from `opened`, never from `path` again.
struct Resolved {
    std::string path;                         ///< canonical, for the log and the error reports
    LocationKind kind = LocationKind::other;  ///< links followed
    /// The file or folder itself, open for reading: the very object whose
    /// place was checked. Not open for any other kind of location, nor when
    /// it could not be opened for reading (`open_error` then says why).
    UniqueFd opened;
    std::error_code open_error;
    /// The metadata of the object that was checked (zero when it could not
    /// be read).
    struct stat metadata {};
    /// How much of `path` is the canonical path of the served folder, as it
    /// was found when the location was checked.
    std::size_t root_length = 0;

    /// The canonical path of the served folder.
    std::string_view served_root() const noexcept {
        return std::string_view(path).substr(0, root_length);
    }
    /// The location is the served folder itself.
    bool at_top() const noexcept { return path.size() == root_length; }
};

/// The location cannot be resolved (does not exist, access denied, bad name),
/// or it is hidden: its first component below the served folder begins with
/// a ".", and it is refused as a missing name (ENOENT) is, by whatever path
/// it was reached.
struct Missing {
    std::error_code error;
};

/// The location exists but lies outside the served folder.
struct Traversal {};

using SafePathOutcome = std::variant<Resolved, Missing, Traversal>;

/// The served folder as the settings name it. Its path is examined once,
/// not for every request: whether names may be joined to it on the single
/// step that refuses links, and, when it is absolute, the canonical text
/// that step puts in front of every name. Only text is kept; the folder
/// itself is found afresh by every resolution.
class ServedFolder {
public:
    /// Implicit, from each kind of text: a path is all it takes.
    ServedFolder(std::string_view path);
    ServedFolder(const std::string& path) : ServedFolder(std::string_view(path)) {}
    ServedFolder(const char* path) : ServedFolder(std::string_view(path)) {}

    std::string_view path() const noexcept { return path_; }
    /// The path has a NUL byte, which no system call would see past.
    bool has_nul() const noexcept { return has_nul_; }
    /// Not empty and without a ".." component.
    bool plain() const noexcept { return plain_; }
    /// For a plain absolute path: the path without empty and "." components.
    const std::string& canonical() const noexcept { return canonical_; }

private:
    std::string path_;
    bool has_nul_ = false;
    bool plain_ = false;
    std::string canonical_;
};

/// Joins `relative` to `base`, lets the file system resolve the result
/// completely and opens what it names, then checks that the opened object
/// lies inside the resolved `base`, comparing whole components, and not
/// below a name at its top that begins with a ".". Nothing is cached between
/// calls.
SafePathOutcome resolve_safe_path(const ServedFolder& base, std::string_view relative);

/// What resolve_safe_path_at_once found.
struct AtOnce {
    /// What resolve_safe_path gives, when that can be had without waiting
    /// for a disk: every component is in the kernel's cache of names, and
    /// the path has neither a symbolic link nor "..".
    std::optional<SafePathOutcome> outcome;
    /// Without an outcome: only a name missing from the kernel's cache kept
    /// the single step for such paths from answering, so that step may still
    /// answer once it may wait. Otherwise it cannot, and only the road that
    /// follows links decides.
    bool names_uncached = false;
};

/// The canonical path of a resolved outcome takes over the storage of
/// `room` where it fits, so a caller that hands each path's storage back
/// allocates none for the next.
AtOnce resolve_safe_path_at_once(const ServedFolder& base, std::string_view relative,
                                 std::string room = {});

/// What resolve_safe_path gives, after resolve_safe_path_at_once gave
/// `tried` without an outcome: a step that could not answer then is not
/// taken again.
SafePathOutcome resolve_safe_path(const ServedFolder& base, std::string_view relative,
                                  const AtOnce& tried);

/// Whether the object open as `opened` (a descriptor of any kind, O_PATH
/// included) lies where a request could be served it from: inside
/// `served_root` (a canonical path), and not below a name at its top that
/// begins with a ".". False when the kernel cannot say where it lies.
bool servable_from(std::string_view served_root, int opened);

}  // namespace tarnwick
