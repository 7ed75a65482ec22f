// Windows file times: 100 ns ticks since 1601-01-01 UTC.
#pragma once

#include <cstdint>

#include "platform/location.hpp"

namespace tarnwick::platform {

/// Sets the modification time of `facts` from a FILETIME's ticks.
inline void set_modified_from_ticks(FileFacts& facts, std::int64_t ticks) noexcept {
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t unix_epoch_ticks = 116'444'736'000'000'000;
    const std::int64_t since_epoch = ticks - unix_epoch_ticks;
    std::int64_t seconds = since_epoch / ticks_per_second;
    std::int64_t rest = since_epoch % ticks_per_second;
    // The floor of the seconds, also before 1970.
    if (rest < 0) {
        --seconds;
        rest += ticks_per_second;
    }
    facts.modified_seconds = seconds;
    facts.modified_nanoseconds = static_cast<std::uint32_t>(rest * 100);
}

}  // namespace tarnwick::platform
