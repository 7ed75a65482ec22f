#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Waits are bounded only so that a fault fails the test instead of hanging
// it; no assertion depends on how long anything takes.
constexpr auto hang_guard = 30s;

// Counts events; the test waits until enough of them happened.
class Counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for_at_least(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hang_guard, [&] { return count_ >= n; });
    }
    int value() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Holds jobs back until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Declared after the pool, so that a failed assertion opens the gate before
// the pool's destructor waits for the jobs held by it.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

bool wait_for_thread_count(const BlockingPool& pool, std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + hang_guard;
    while (pool.thread_count() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingPool, MoveOnlyJobHandsResultBack) {
    BlockingPool pool;
    std::promise<int> promise;
    std::future<int> result = promise.get_future();
    auto owned = std::make_unique<int>(41);
    auto posted = pool.post([owned = std::move(owned), promise = std::move(promise)]() mutable {
        promise.set_value(*owned + 1);
    });
    ASSERT_TRUE(posted.has_value());
    ASSERT_EQ(result.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

TEST(BlockingPool, JobsRunInPostingOrder) {
    std::vector<int> order;
    {
        BlockingPool pool(1);
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(pool.post([&order, i] { order.push_back(i); }).has_value());
    }
    ASSERT_EQ(order.size(), 200u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(BlockingPool, BlockedJobsGrowThreadsUpToMaximumOnly) {
    constexpr int max_threads = 4;
    constexpr int jobs = 7;
    Gate gate;
    Counter started;
    Counter finished;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    BlockingPool pool(max_threads);
    OpenOnExit opener{gate};

    for (int i = 0; i < jobs; ++i) {
        auto posted = pool.post([&] {
            int now = ++running;
            int seen = most_running.load();
            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
            }
            started.add();
            gate.wait();
            --running;
            finished.add();
        });
        ASSERT_TRUE(posted.has_value());
    }

    // Every job blocks, so reaching four started jobs needs four threads
    // running at once; the other three can only wait in the queue.
    ASSERT_TRUE(started.wait_for_at_least(max_threads));
    EXPECT_EQ(pool.thread_count(), std::size_t{max_threads});
    EXPECT_EQ(started.value(), max_threads);

    gate.open();
    ASSERT_TRUE(finished.wait_for_at_least(jobs));
    EXPECT_EQ(most_running.load(), max_threads);
    EXPECT_LE(pool.thread_count(), std::size_t{max_threads});
}

TEST(BlockingPool, IdleThreadsEndAndPoolStartsNewOnes) {
    constexpr int max_threads = 3;
    Gate gate;
    Counter started;
    Counter finished;
    BlockingPool pool(max_threads, 20ms);
    OpenOnExit opener{gate};

    for (int i = 0; i < max_threads; ++i) {
        ASSERT_TRUE(pool.post([&] {
                            started.add();
                            gate.wait();
                            finished.add();
                        })
                        .has_value());
    }
    ASSERT_TRUE(started.wait_for_at_least(max_threads));
    EXPECT_EQ(pool.thread_count(), std::size_t{max_threads});
    gate.open();
    ASSERT_TRUE(finished.wait_for_at_least(max_threads));
    EXPECT_TRUE(wait_for_thread_count(pool, 0));

    // The pool still works once every thread has ended.
    std::promise<void> done;
    auto ran = done.get_future();
    ASSERT_TRUE(pool.post([&done] { done.set_value(); }).has_value());
    EXPECT_EQ(ran.wait_for(hang_guard), std::future_status::ready);
    EXPECT_TRUE(wait_for_thread_count(pool, 0));
}

TEST(BlockingPool, DestructorWaitsForRunningAndQueuedJobs) {
    constexpr int queued = 20;
    auto pool = std::make_unique<BlockingPool>(1);
    BlockingPool* raw = pool.get();
    std::error_code refusal;
    bool first_done = false;
    int queued_done = 0;

    // The single thread is held by this job until the destructor has started
    // (which post() shows by refusing), so the queued jobs are still waiting
    // when the destructor begins.
    ASSERT_TRUE(pool->post([&] {
                        auto deadline = std::chrono::steady_clock::now() + hang_guard;
                        for (;;) {
                            auto posted = raw->post([] {});
                            if (!posted.has_value()) {
                                refusal = posted.error();
                                break;
                            }
                            if (std::chrono::steady_clock::now() > deadline) break;
                            std::this_thread::sleep_for(1ms);
                        }
                        first_done = true;
                    })
                    .has_value());
    for (int i = 0; i < queued; ++i)
        ASSERT_TRUE(pool->post([&queued_done] { ++queued_done; }).has_value());

    pool.reset();
    EXPECT_EQ(refusal, std::errc::operation_canceled);
    EXPECT_TRUE(first_done);
    EXPECT_EQ(queued_done, queued);
}

TEST(BlockingPool, ConcurrentPostersLoseNoJob) {
    constexpr int posters = 4;
    constexpr int jobs_each = 2000;
    Counter done;
    BlockingPool pool(3);
    std::vector<std::thread> threads;
    threads.reserve(posters);
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < jobs_each; ++i) {
                if (!pool.post([&done] { done.add(); }).has_value()) return;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Waited for before the destructor runs, which would drain the queue
    // and hide a job that no thread was woken for.
    EXPECT_TRUE(done.wait_for_at_least(posters * jobs_each));
    EXPECT_LE(pool.thread_count(), 3u);
}

TEST(BlockingPool, AJobThatThrowsEndsOnlyItself) {
    // One thread, so the job after the failing one needs the same thread
    // to have survived.
    BlockingPool pool(1);
    std::promise<int> next;
    auto result = next.get_future();
    ASSERT_TRUE(pool.post([] { throw std::bad_alloc(); }).has_value());
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("job failed"); }).has_value());
    ASSERT_TRUE(pool.post([&next] { next.set_value(7); }).has_value());
    ASSERT_EQ(result.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
    EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace tarnwick
