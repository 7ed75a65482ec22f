// One account, shared by every connection, of the memory that answers hold
// while they wait to be sent. Whoever would hold more than the account has
// left waits, without blocking a thread, until earlier holders give theirs
// back; so a crowd of clients that never read cannot make the server hold
// more than the account allows.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

namespace tarnwick {

class MemoryBudget {
public:
    /// A share of the budget, given back when it is destroyed.
    class Charge {
    public:
        /// A charge of nothing.
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge();

        std::size_t bytes() const noexcept { return bytes_; }

        /// Makes the share `bytes` at once, without waiting: for an answer
        /// whose real size is known only once it has been built. A share
        /// that shrinks lets waiters go on.
        void resize(std::size_t bytes);

    private:
        friend class MemoryBudget;
        Charge(MemoryBudget* budget, std::size_t lane, std::size_t bytes) noexcept
            : budget_(budget), lane_(lane), bytes_(bytes) {}

        MemoryBudget* budget_ = nullptr;
        std::size_t lane_ = 0;
        std::size_t bytes_ = 0;
    };

    /// A budget of `limit` bytes. It must outlive every charge and every
    /// waiter.
    explicit MemoryBudget(std::size_t limit);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const noexcept { return limit_; }

    /// The bytes charged now, over all lanes.
    std::size_t in_use() const;

    /// The number of takers waiting now.
    std::size_t waiting() const;

    /// `bytes` at once when they may be had without waiting; nothing when
    /// the taker would have to wait.
    std::optional<Charge> try_take(std::size_t bytes);

    /// `bytes`, once they may be had. Takers of one lane are served in the
    /// order in which they came. A share larger than its whole lane is given
    /// when nothing else of that lane is held, so it waits its turn like any
    /// other instead of never being served.
    asio::awaitable<Charge> take(std::size_t bytes);

private:
    // Small shares and large ones wait in separate lanes, each with its own
    // part of the budget: clients that hold large answers unread make other
    // large answers wait, but never the many small ones, and a stream of
    // small answers never keeps a large one from its turn.
    struct Waiter {
        std::size_t bytes;
        std::function<void(Charge)> grant;  ///< posts the charge to the taker
    };
    struct Lane {
        std::size_t limit;
        std::size_t used = 0;
        std::deque<Waiter> waiters;
    };
    static constexpr std::size_t small_lane = 0;
    static constexpr std::size_t large_lane = 1;

    std::size_t lane_for(std::size_t bytes) const noexcept;
    static bool fits(const Lane& lane, std::size_t bytes) noexcept;
    // Under the lock: takes the waiters of `lane` that now fit, in order.
    std::vector<Waiter> admit(Lane& lane);
    void change(std::size_t lane, std::size_t from, std::size_t to);
    void grant(const std::vector<Waiter>& admitted, std::size_t lane);

    const std::size_t limit_;
    const std::size_t small_share_;  ///< shares up to this size are small
    mutable std::mutex mutex_;
    Lane lanes_[2];
};

}  // namespace tarnwick
