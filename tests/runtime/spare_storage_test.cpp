// Spare storage: blocks handed back are handed out again, the tightest fit
// first, and what is kept stays within its bounds.

#include "runtime/spare_storage.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

constexpr std::size_t KiB = 1024;

std::string block_of(std::size_t capacity) {
    std::string s;
    s.reserve(capacity);
    s.assign(100, 'p');
    return s;
}

TEST(SpareStorage, HandsBackTheTightestBlockEmpty) {
    SpareStorage spares(1024 * KiB, 512 * KiB);
    std::string small = block_of(100 * KiB);
    std::string large = block_of(300 * KiB);
    const char* small_bytes = small.data();
    const char* large_bytes = large.data();
    spares.give(std::move(large));
    spares.give(std::move(small));
    EXPECT_GE(spares.kept_bytes(), 400 * KiB);

    std::string mid = spares.take(150 * KiB);
    EXPECT_EQ(mid.data(), large_bytes) << "the only block with room for it";
    EXPECT_TRUE(mid.empty());
    std::string low = spares.take(10 * KiB);
    EXPECT_EQ(low.data(), small_bytes);
    EXPECT_TRUE(low.empty());
    EXPECT_EQ(spares.kept_bytes(), 0u);

    // None has room: a new string, and what is kept stays.
    spares.give(std::move(low));
    std::string fresh = spares.take(200 * KiB);
    EXPECT_NE(fresh.data(), small_bytes);
    EXPECT_LT(fresh.capacity(), 200 * KiB);
    EXPECT_GE(spares.kept_bytes(), 100 * KiB);
}

TEST(SpareStorage, KeepsNothingOutsideItsBounds) {
    SpareStorage spares(600 * KiB, 400 * KiB, 64 * KiB);
    spares.give(block_of(16 * KiB));
    EXPECT_EQ(spares.kept_bytes(), 0u) << "too small to be worth keeping";
    spares.give(block_of(500 * KiB));
    EXPECT_EQ(spares.kept_bytes(), 0u) << "larger than a kept block may be";

    spares.give(block_of(300 * KiB));
    const std::size_t first = spares.kept_bytes();
    EXPECT_GE(first, 300 * KiB);
    spares.give(block_of(350 * KiB));
    EXPECT_EQ(spares.kept_bytes(), first) << "past the bound for all blocks";
    spares.give(block_of(200 * KiB));
    EXPECT_GT(spares.kept_bytes(), first);
    EXPECT_LE(spares.kept_bytes(), 600 * KiB);
}

}  // namespace
}  // namespace tarnwick
