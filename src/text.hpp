// Byte-level text helpers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

/// True when `bytes` is well-formed UTF-8 (RFC 3629).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Appends `bytes` to `out`, replacing each maximal ill-formed subsequence
/// with U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

}  // namespace tarnwick
