#include "runtime/blocking_pool.hpp"

#include <new>

namespace tarnwick {

BlockingPool::BlockingPool(std::size_t max_threads,
                           std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
    std::thread last;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        work_ready_.notify_all();
        all_exited_.wait(lock, [this] { return threads_.empty(); });
        last = std::move(last_exited_);
    }
    // Every exiting thread joins the one that exited before it, so joining
    // the last one waits for all of them.
    if (last.joinable()) last.join();
}

Result<void, std::error_code> BlockingPool::post(BlockingJob job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return unexpected(std::make_error_code(std::errc::operation_canceled));
    try {
        queue_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        return unexpected(std::make_error_code(std::errc::not_enough_memory));
    }

    // Hand the job to an idle thread if one is left without a wake-up;
    // counting wake-ups here (not when the thread wakes) keeps two quick
    // posts from both counting on the same idle thread.
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        work_ready_.notify_one();
        return {};
    }
    if (threads_.size() >= max_threads_) return {};  // a busy thread takes it later

    // The new thread starts blocked on `mutex_` until this post returns, so
    // it cannot reach its exit (and use its node) before the node is filled.
    std::error_code failure;
    try {
        auto self = threads_.emplace(threads_.end());
        try {
            *self = std::thread([this, self] { run(self); });
        } catch (...) {
            threads_.erase(self);
            throw;
        }
    } catch (const std::system_error& e) {
        failure = e.code();
    } catch (const std::bad_alloc&) {
        failure = std::make_error_code(std::errc::not_enough_memory);
    }
    // With any thread alive, a busy one picks the job up when it is done.
    if (failure && threads_.empty()) {
        queue_.pop_back();
        return unexpected(failure);
    }
    return {};
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            BlockingJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // The failure ends this job only: the thread, the jobs queued
                // after it and the process go on. A job whose caller waits
                // for it reports its own failures (run_blocking does).
            }
            job = BlockingJob();  // release what the job owns outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;

        ++idle_;
        bool woken =
            work_ready_.wait_for(lock, idle_timeout_, [this] { return wakeups_ > 0 || stopping_; });
        if (wakeups_ > 0) {
            --wakeups_;  // the poster already took this thread off `idle_`
            continue;
        }
        --idle_;
        if (!woken) break;  // idle for the whole timeout
    }

    std::thread previous = std::exchange(last_exited_, std::move(*self));
    threads_.erase(self);
    if (threads_.empty()) all_exited_.notify_all();
    lock.unlock();
    if (previous.joinable()) previous.join();
}

}  // namespace tarnwick
