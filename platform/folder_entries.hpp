// The entries of an open folder, with the metadata a listing shows.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/location.hpp"
#include "platform/native.hpp"

namespace tarnwick::platform {

/// One entry of a folder, as the folder records it (a link not followed).
struct FolderEntry {
    std::string name;  ///< UTF-8 (on Windows from UTF-16; a lone surrogate as U+FFFD)
    /// A symbolic link, junction or other reparse point: what it leads to
    /// is looked at by servable_link_target.
    bool link = false;
    FileFacts facts;  ///< the entry's own (of a link: the link's)
};

/// Reads the entries of the open `folder` from its start to its end, "."
/// and ".." left out, into `entries`. On an error the entries read before it
/// stay, and the error is returned.
std::error_code read_folder_entries(NativeFile folder, std::vector<FolderEntry>& entries);

/// The facts of what the link `name` in the open `folder` leads to, when
/// that lies where a request could be served it from: inside `served_root`
/// (a canonical path) and not below a name at its top that begins with
/// ".". False when it does not, leads nowhere, or cannot be told.
bool servable_link_target(NativeFile folder, std::string_view name, std::string_view served_root,
                          FileFacts& facts);

}  // namespace tarnwick::platform
