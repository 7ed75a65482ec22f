// SipHash-2-4: a keyed hash whose output tells nothing about its input to
// whoever lacks the key, and cannot be steered by one who picks the input.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick {

/// A SipHash key: 16 bytes, read as two little-endian 64-bit words.
using SipKey = std::array<std::uint8_t, 16>;

/// SipHash-2-4 of `message` under `key`, the 64-bit output as a number (its
/// little-endian bytes are the bytes of the published test vectors).
std::uint64_t siphash24(const SipKey& key, std::string_view message);

}  // namespace tarnwick
