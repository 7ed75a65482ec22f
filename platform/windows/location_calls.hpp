// The handle calls that resolving a location makes. Where a link or junction
// leads is whatever they report, so a test can stand in for them with
// reparse points that wine cannot make.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/location.hpp"

namespace tarnwick::platform {

class LocationCalls {
public:
    virtual ~LocationCalls() = default;

    /// Opens what `path` leads to, every link and junction followed, a
    /// folder too (CreateFileW with FILE_FLAG_BACKUP_SEMANTICS), letting
    /// others read, write, rename and delete it meanwhile: for reading, or
    /// only to say where and what it is. Nothing and the error when it
    /// cannot be opened.
    virtual FileHandle open(const std::wstring& path, bool for_reading,
                            std::error_code& error) const = 0;

    /// The final path of the open object, "\\?\C:\..." or "\\?\UNC\..."
    /// (GetFinalPathNameByHandleW, normalised, with the drive's letter).
    virtual std::error_code final_path(NativeFile file, std::wstring& path) const = 0;

    /// The facts of the open object.
    virtual std::error_code facts(NativeFile file, FileFacts& facts) const = 0;
};

/// The calls that the system makes.
const LocationCalls& system_location_calls();

/// resolve_location, making `calls`.
Resolution resolve_location(const LocationCalls& calls, std::string_view served_folder,
                            std::string_view relative);

/// servable_link_target, making `calls`.
bool servable_link_target(const LocationCalls& calls, NativeFile folder, std::string_view name,
                          std::string_view served_root, FileFacts& facts);

}  // namespace tarnwick::platform
