// The shared account of memory held by unsent answers: who gets a share at
// once, who waits, in which order waiters are served, and that a share given
// back on another thread reaches a waiter on its own event loop.
#include "runtime/memory_budget.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

constexpr std::size_t MiB = 1024 * 1024;
// Lanes of a 64 MiB budget: shares up to 1 MiB are small and may hold
// 16 MiB together; larger ones may hold the other 48 MiB.
constexpr std::size_t budget_size = 64 * MiB;

// Takers that wait on one event loop; each records its charge under its name
// once it has it, and the test gives charges back by dropping them.
class Takers {
public:
    explicit Takers(MemoryBudget& budget) : budget_(budget) {}

    void start(const std::string& name, std::size_t bytes) {
        asio::co_spawn(
            io_,
            [this, name, bytes]() -> asio::awaitable<void> {
                MemoryBudget::Charge charge = co_await budget_.take(bytes);
                order_.push_back(name);
                held_[name] = std::move(charge);
            },
            asio::detached);
        settle();
    }

    // Runs what is ready, so every taker that can go on has done so.
    void settle() {
        io_.restart();
        io_.poll();
    }

    bool has(const std::string& name) const { return held_.contains(name); }
    void drop(const std::string& name) {
        held_.erase(name);
        settle();
    }
    MemoryBudget::Charge& charge(const std::string& name) { return held_.at(name); }
    const std::vector<std::string>& order() const { return order_; }
    asio::io_context& io() { return io_; }

private:
    MemoryBudget& budget_;
    asio::io_context io_{1};
    std::vector<std::string> order_;
    std::map<std::string, MemoryBudget::Charge> held_;
};

TEST(MemoryBudget, SharesThatFitAreTakenAtOnceAndGivenBackWhenDropped) {
    MemoryBudget budget(budget_size);
    std::optional<MemoryBudget::Charge> a = budget.try_take(30 * MiB);
    std::optional<MemoryBudget::Charge> b = budget.try_take(18 * MiB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget.in_use(), 48 * MiB);
    // The large lane is full; one more byte of it must wait.
    EXPECT_FALSE(budget.try_take(2 * MiB));
    a.reset();
    EXPECT_EQ(budget.in_use(), 18 * MiB);
    EXPECT_TRUE(budget.try_take(30 * MiB));
    // The temporary above was given back at the end of its statement.
    EXPECT_EQ(budget.in_use(), 18 * MiB);

    // A moved charge is given back once, by its new owner.
    MemoryBudget::Charge moved = std::move(*b);
    b.reset();
    EXPECT_EQ(budget.in_use(), 18 * MiB);
    moved = MemoryBudget::Charge();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, WaitersOfALaneAreServedInTheOrderTheyCame) {
    MemoryBudget budget(budget_size);
    Takers takers(budget);
    takers.start("first", 40 * MiB);
    takers.start("big", 20 * MiB);   // does not fit beside "first"
    takers.start("later", 4 * MiB);  // would fit, but "big" came before it
    EXPECT_EQ(takers.order(), std::vector<std::string>{"first"});
    EXPECT_EQ(budget.waiting(), 2u);
    // Nor may anyone take it past the waiters without waiting.
    EXPECT_FALSE(budget.try_take(2 * MiB));

    takers.drop("first");
    EXPECT_EQ(takers.order(), (std::vector<std::string>{"first", "big", "later"}));
    EXPECT_EQ(budget.in_use(), 24 * MiB);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, LargeSharesHeldUnsentNeverHoldUpSmallOnes) {
    MemoryBudget budget(budget_size);
    Takers takers(budget);
    takers.start("large-1", 30 * MiB);
    takers.start("large-2", 18 * MiB);
    takers.start("large-3", 10 * MiB);  // waits
    takers.start("small", 64 * 1024);
    EXPECT_EQ(takers.order(), (std::vector<std::string>{"large-1", "large-2", "small"}));

    // Small shares have a lane of their own, which they can fill too.
    std::vector<MemoryBudget::Charge> smalls;
    while (auto c = budget.try_take(MiB)) smalls.push_back(std::move(*c));
    EXPECT_EQ(smalls.size(), 15u);  // 16 MiB, less the 64 KiB above
    takers.start("small-2", MiB);
    EXPECT_FALSE(takers.has("small-2"));
    smalls.pop_back();
    takers.settle();
    EXPECT_TRUE(takers.has("small-2"));
    EXPECT_FALSE(takers.has("large-3"));
    takers.drop("large-1");
    EXPECT_TRUE(takers.has("large-3"));
}

TEST(MemoryBudget, AShareLargerThanItsLaneIsServedWhenTheLaneIsEmpty) {
    MemoryBudget budget(budget_size);
    Takers takers(budget);
    takers.start("before", 2 * MiB);
    takers.start("huge", 100 * MiB);
    takers.start("after", 2 * MiB);
    EXPECT_EQ(takers.order(), std::vector<std::string>{"before"});

    takers.drop("before");
    EXPECT_EQ(takers.order(), (std::vector<std::string>{"before", "huge"}));
    EXPECT_EQ(budget.in_use(), 100 * MiB);
    // The one oversized share is all that the lane holds meanwhile.
    EXPECT_FALSE(takers.has("after"));
    takers.drop("huge");
    EXPECT_TRUE(takers.has("after"));
}

TEST(MemoryBudget, AChargeResizedToTheRealSizeLetsWaitersGoOn) {
    MemoryBudget budget(budget_size);
    Takers takers(budget);
    takers.start("estimated", 40 * MiB);
    takers.start("next", 20 * MiB);
    EXPECT_FALSE(takers.has("next"));
    takers.charge("estimated").resize(10 * MiB);
    takers.settle();
    EXPECT_TRUE(takers.has("next"));
    // Growing never waits, even past the limit.
    takers.charge("next").resize(60 * MiB);
    EXPECT_EQ(budget.in_use(), 70 * MiB);
    takers.drop("next");
    takers.drop("estimated");
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, AShareGivenBackOnAnotherThreadWakesTheWaiterOnItsOwnLoop) {
    MemoryBudget budget(budget_size);
    std::optional<MemoryBudget::Charge> held = budget.try_take(48 * MiB);
    ASSERT_TRUE(held);

    asio::io_context io(1);
    std::thread::id resumed_on;
    std::size_t got = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            MemoryBudget::Charge charge = co_await budget.take(8 * MiB);
            resumed_on = std::this_thread::get_id();
            got = charge.bytes();
        },
        asio::detached);
    // The waiter keeps its loop running until it has its share.
    std::thread loop([&] { io.run(); });
    while (budget.waiting() == 0) std::this_thread::yield();
    std::thread giver([&] { held.reset(); });
    giver.join();
    std::thread::id loop_id = loop.get_id();
    loop.join();
    EXPECT_EQ(got, 8 * MiB);
    EXPECT_EQ(resumed_on, loop_id);
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace tarnwick
