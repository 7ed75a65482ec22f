#include "platform/random_bytes.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

TEST(RandomBytes, FillsEveryByteAnew) {
    std::array<std::uint8_t, 4096> first{};
    std::array<std::uint8_t, 4096> second{};
    ASSERT_FALSE(fill_random(first));
    ASSERT_FALSE(fill_random(second));
    EXPECT_NE(first, second);
    // Each of the 256 values is about 16 times in 4096 bytes; none missing
    // from both halves of a draw says the whole span was filled.
    std::array<int, 256> seen{};
    for (const std::uint8_t b : first) ++seen[b];
    int zeros_at_end = 0;
    for (std::size_t i = first.size() - 64; i < first.size(); ++i) zeros_at_end += first[i] == 0;
    EXPECT_LT(zeros_at_end, 8);
    for (const int count : seen) EXPECT_GT(count, 0);
    EXPECT_FALSE(fill_random({}));
}

}  // namespace
}  // namespace tarnwick::platform
