// What the server needs for standard HTTP answers beyond the settings: made
// once at start-up, read-only afterwards, and handed to every request.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "base/siphash.hpp"
#include "http/media_types.hpp"

namespace tarnwick {

/// The system's table of media types.
inline constexpr const char* system_media_types_path = "/etc/mime.types";

/// The start-up record of standard HTTP.
struct StandardHttp {
    http::MediaTypes media_types;
    /// Drawn at start-up, so entity-tags change with every start and tell
    /// nothing about the file's metadata to whoever compares them.
    SipKey etag_key{};
    /// Whether answers show modification times (`showLastModified`).
    bool show_last_modified = false;
    /// Entity-tags of the built-in style sheet, logo and manual.
    std::array<std::string, 3> builtin_etags;

    /// The entity-tag of a built-in resource's bytes by its name; empty for
    /// any other name.
    std::string_view builtin_etag(std::string_view name) const;
};

/// Reads a media-type table from `path`.
Result<http::MediaTypes, std::error_code> load_media_types(const char* path);

/// A key from the kernel's random source.
Result<SipKey, std::error_code> random_sip_key();

/// The record, from a table and a key.
StandardHttp make_standard_http(http::MediaTypes media_types, const SipKey& key,
                                bool show_last_modified);

/// The strong entity-tag of a file: a keyed hash of its device, inode, size
/// and modification time, as 16 hexadecimal digits in quotes. Any change of
/// the file that those show changes it; the time cannot be read back from it.
std::string file_etag(const SipKey& key, const struct stat& st);

}  // namespace tarnwick
