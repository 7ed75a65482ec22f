// Blocking work handed to the pool from a coroutine: the result comes back on
// the coroutine's own thread, and a job that fails lets the coroutine go on.
#include "runtime/run_blocking.hpp"

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Runs `body` as a coroutine on its own event loop until nothing is left to
// do; false when the coroutine did not finish.
template <typename Body>
bool run_coroutine(Body body) {
    asio::io_context io(1);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            finished = true;
        },
        asio::detached);
    io.run();
    return finished;
}

TEST(RunBlocking, ResultComesBackOnTheCoroutinesThread) {
    BlockingPool pool(1);
    std::thread::id job_thread;
    std::thread::id resumed_on;
    std::optional<std::optional<std::unique_ptr<int>>> got;
    ASSERT_TRUE(run_coroutine([&]() -> asio::awaitable<void> {
        got = co_await run_blocking(pool, [&job_thread] {
            job_thread = std::this_thread::get_id();
            return std::make_unique<int>(42);
        });
        resumed_on = std::this_thread::get_id();
    }));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(***got, 42);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(RunBlocking, AJobThatThrowsGivesNoResultAndTheCoroutineGoesOn) {
    BlockingPool pool(1);
    std::optional<int> failed = 1;
    std::optional<int> ran_out = 1;
    std::optional<int> after;
    ASSERT_TRUE(run_coroutine([&]() -> asio::awaitable<void> {
        failed =
            co_await run_blocking(pool, []() -> int { throw std::runtime_error("job failed"); });
        ran_out = co_await run_blocking(pool, []() -> int { throw std::bad_alloc(); });
        after = co_await run_blocking(pool, [] { return 5; });
    }));
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(ran_out.has_value());
    EXPECT_EQ(after, 5);
}

}  // namespace
}  // namespace tarnwick
