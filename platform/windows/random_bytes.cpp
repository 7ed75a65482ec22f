#include "platform/random_bytes.hpp"

#include <windows.h>
// After <windows.h>, whose types they use.
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

namespace tarnwick::platform {

std::error_code fill_random(std::span<std::uint8_t> bytes) noexcept {
    while (!bytes.empty()) {
        const auto size = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, bytes.data(), size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return {static_cast<int>(::RtlNtStatusToDosError(status)), std::system_category()};
        bytes = bytes.subspan(size);
    }
    return {};
}

}  // namespace tarnwick::platform
