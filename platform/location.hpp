// Where a request's path leads inside the served folder: the object opened
// there and its canonical path, proven to lie inside the served folder. The
// check and whatever is served after it concern that one open object; its
// name is never looked up again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"

namespace tarnwick::platform {

/// What kind of object a location is, links followed.
enum class LocationKind : std::uint8_t { file, folder, other };

/// The metadata of an open object that answers and listings show.
struct FileFacts {
    LocationKind kind = LocationKind::other;
    std::uint64_t size = 0;
    /// The last modification, as the floor of the seconds since 1970-01-01
    /// UTC and the nanoseconds after them.
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    /// The device or volume, and the object's number on it (st_dev and
    /// st_ino; the volume's serial number and the file's index).
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
};

/// The facts of the open `file`.
std::error_code read_facts(NativeFile file, FileFacts& facts) noexcept;

/// Opens the file at `path` (UTF-8; a relative one against the working
/// directory) for reading, with its facts: for the names that the program
/// itself chooses, such as its built-in resources' replacements, which are
/// not looked for inside the served folder. A folder does not open as a
/// file.
std::error_code open_named_file(std::string_view path, FileHandle& file, FileFacts& facts);

/// A location inside the served folder (or the served folder itself).
struct Location {
    /// The object itself, open for reading: a file's bytes, a folder's
    /// entries. When it could not be opened for reading, it is open only to
    /// say where and what it is, and `open_error` says why.
    FileHandle opened;
    std::error_code open_error;
    /// The canonical path ("/srv/a"; on Windows the final path of the open
    /// object, "\\?\C:\srv\a").
    std::string path;
    /// How much of `path` is the canonical path of the served folder.
    std::size_t root_length = 0;
    FileFacts facts;
};

/// What resolve_location found.
struct Resolution {
    enum class Outcome : std::uint8_t {
        inside,   ///< `location` holds it
        missing,  ///< cannot be opened (not there, no access, a refused name): `error`
        outside,  ///< it lies outside the served folder
    };
    Outcome outcome = Outcome::missing;
    Location location;
    std::error_code error;
};

/// Joins the request's `relative` path (decoded, "/"-separated) to
/// `served_folder` (the setting's text, absolute or relative to the working
/// directory) as this system joins paths, opens what the result leads to with
/// every link followed, and proves that the opened object lies inside the
/// served folder, itself resolved afresh: every component of the served
/// folder's canonical path equals the one at the same place of the object's.
/// A location below a name at the top of the served folder that begins with
/// "." is missing (not found), by whatever path it was reached. Names that
/// the system would not open as themselves are refused as missing before
/// anything is opened (on Windows: device names such as CON or COM1.txt,
/// alternate data streams, names that end in a dot or a space, wildcards);
/// so is a path that names its own root, drive or server (on Windows:
/// "C:/x", "\x", "\\server\share"), as outside. Nothing is cached.
Resolution resolve_location(std::string_view served_folder, std::string_view relative);

/// Whether the canonical `path` lies inside the canonical `base` (or is it),
/// comparing whole components: "/srv" does not contain "/srv2".
bool path_contains(std::string_view base, std::string_view path) noexcept;

}  // namespace tarnwick::platform
