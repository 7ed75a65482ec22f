// One account, shared by every connection, of the bytes that unfinished
// request heads hold beyond what any connection's receive buffer holds. A
// head that cannot have its share is refused at once (431) instead of
// waiting for one: its client is told, its memory is given back now, and
// nothing waits on a client that may never finish.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnwick::http {

class HeadBudget {
public:
    /// A budget of `limit` bytes. It must outlive every connection that
    /// charges it.
    explicit HeadBudget(std::size_t limit) noexcept : limit_(limit) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    std::size_t limit() const noexcept { return limit_; }

    /// The bytes charged now.
    std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }

    /// Charges `bytes` when they fit in what is left; false, charging
    /// nothing, when they do not.
    bool try_take(std::size_t bytes) noexcept;

    /// Charges `bytes` whether they fit or not: for the few bytes that must be
    /// kept once they have been read.
    void take(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }

    /// Gives back `bytes` charged before.
    void give_back(std::size_t bytes) noexcept {
        used_.fetch_sub(bytes, std::memory_order_relaxed);
    }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace tarnwick::http
