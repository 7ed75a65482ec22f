#include "runtime/blocking_pool.hpp"

namespace tarnwick {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout)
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
    queue_.push_back(std::move(job));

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
    auto self = threads_.emplace(threads_.end());
    try {
        *self = std::thread([this, self] { run(self); });
    } catch (const std::system_error& e) {
        threads_.erase(self);
        // With any thread alive, a busy one picks the job up when it is done.
        if (threads_.empty()) {
            queue_.pop_back();
            return unexpected(e.code());
        }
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
            job();
            job = BlockingJob();  // release what the job owns outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;

        ++idle_;
        bool woken = work_ready_.wait_for(lock, idle_timeout_,
                                          [this] { return wakeups_ > 0 || stopping_; });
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
