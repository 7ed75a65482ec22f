// The texts of the listing's size and date columns.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

/// Unit suffix style of sizes.
enum class SizeUnits : std::uint8_t {
    long_names,   ///< " bytes", " kiB", " MiB", ... (IEC names, powers of 1024)
    short_names,  ///< "", "K", "M", ...
};

/// "0", "1023 bytes", "1.2 kiB", ... in the given style.
std::string format_size(std::uint64_t size, SizeUnits units);

/// As above, in the style chosen once per process from the settings.
std::string format_size(std::uint64_t size);

/// Appends the text of format_size(size, units) to `out`.
void append_size(std::string& out, std::uint64_t size, SizeUnits units);

/// Appends the text of format_size(size) to `out`.
void append_size(std::string& out, std::uint64_t size);

/// Seconds since 1970-01-01 00:00:00 UTC as "05-Mar-2024 14:07" (UTC), or
/// "(unknown)" outside the calendar's range.
std::string format_date(std::int64_t seconds);

/// Appends the text of format_date(seconds) to `out`.
void append_date(std::string& out, std::int64_t seconds);

}  // namespace tarnwick
