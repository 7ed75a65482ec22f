// How Windows reads the paths of requests: the separators, the forms that
// name a root of their own, and the names that the Win32 layer would open as
// something other than the file of that name.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

/// Whether `relative` names a root of its own and so, joined to any folder,
/// leads away from it: a separator first ("\x", "\\server\share",
/// "\\?\C:\x", "\\.\pipe\x"), or a drive ("C:x", "C:\x"). Such a path is
/// never opened: opening "\\server\share" alone would make the system
/// contact that server and offer it the user's credentials.
bool names_own_root(std::wstring_view relative) noexcept;

/// Whether the name of one path component is a device that Win32 opens in
/// every folder: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0
/// to LPT9 (also with the superscript digits 1, 2 and 3), in either case,
/// with or without an extension, spaces before the extension ignored ("nul",
/// "COM1.txt", "con .log").
bool is_device_name(std::wstring_view name) noexcept;

/// Whether a path component names something other than the file of that
/// name, or nothing Windows could create: a device name, an alternate data
/// stream ("name:stream", "name::$DATA"), a name that ends in a dot or a
/// space (Win32 strips them, so "a.txt." would open "a.txt"), and names
/// with the wildcards or characters that Windows forbids in names
/// (< > " | ? * and the controls). "." and ".." are path steps, not names.
bool refused_component(std::wstring_view name) noexcept;

/// Whether any component of `relative` ("/" or "\" between them) is refused.
bool has_refused_component(std::wstring_view relative) noexcept;

/// `relative`, which names no root of its own, appended to `base` with
/// backslashes as separators. An empty `relative` gives `base` with a
/// trailing separator, unless `base` is a drive alone ("C:", the drive's
/// working folder), which the name follows directly.
std::wstring join_path(std::wstring_view base, std::wstring_view relative);

/// Whether the final path `path` lies inside the final path `base` or is it,
/// comparing whole components: "\\?\C:\srv" does not contain
/// "\\?\C:\srv2". Both come from the system in the case they have on disk,
/// so they are compared exactly.
bool final_path_contains(std::wstring_view base, std::wstring_view path) noexcept;

/// Whether `path`, which lies inside `base`, lies below a name at the top of
/// `base` that begins with ".".
bool hidden_below(std::wstring_view base, std::wstring_view path) noexcept;

}  // namespace tarnwick::platform
