// Random bytes from the system's generator, for keys.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace tarnwick::platform {

/// Fills `bytes` from the system's cryptographically secure generator
/// (getrandom(2); BCryptGenRandom on Windows).
std::error_code fill_random(std::span<std::uint8_t> bytes) noexcept;

}  // namespace tarnwick::platform
