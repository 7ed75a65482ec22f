// A pool of threads for blocking file-system calls, so that a slow disk never
// stalls a worker thread that serves other connections. Threads are started
// on demand and end after staying idle for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace tarnwick {

/// A move-only callable taking no arguments and returning nothing; unlike
/// std::function it can own move-only state such as an open file.
class BlockingJob {
public:
    /// An empty job; calling it is not allowed.
    BlockingJob() = default;

    /// Wraps any callable `f` that can be invoked as f().
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BlockingJob> &&
                                          std::is_invocable_v<std::decay_t<F>&>>>
    BlockingJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    /// Runs the wrapped callable.
    void operator()() { impl_->call(); }

    /// True when a callable is wrapped.
    explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        // Built once from the callable and never copied or moved, so the
        // forwarding constructor hides nothing that is used.
        template <typename G>
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

/// Runs jobs in FIFO order on up to `max_threads` threads (at least one),
/// started on demand.
/// A job that throws ends there, and the pool goes on. Destroying the pool
/// stops it from taking jobs, lets the running and queued jobs finish and
/// joins every thread; it must not be destroyed from one of its own jobs.
class BlockingPool {
public:
    /// The pool starts with no thread; a thread idle for `idle_timeout` ends.
    explicit BlockingPool(
        std::size_t max_threads = 512,
        std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Queues `job`. Fails with operation_canceled once the pool is being
    /// destroyed, with not_enough_memory when the job cannot be queued, or
    /// with the system's error when no thread exists and none can be
    /// started; otherwise the job is guaranteed to run.
    Result<void, std::error_code> post(BlockingJob job);

    /// Number of threads currently alive (running a job or idle).
    std::size_t thread_count() const;

private:
    void run(std::list<std::thread>::iterator self);

    const std::size_t max_threads_;
    const std::chrono::steady_clock::duration idle_timeout_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;  // idle threads wait here
    std::condition_variable all_exited_;  // the destructor waits here
    std::deque<BlockingJob> queue_;
    std::list<std::thread> threads_;  // alive threads; each knows its node
    std::thread last_exited_;         // joined by the next thread to exit
    std::size_t idle_ = 0;            // idle threads not yet handed a wake-up
    std::size_t wakeups_ = 0;         // wake-ups handed out, not yet taken
    bool stopping_ = false;
};

}  // namespace tarnwick
