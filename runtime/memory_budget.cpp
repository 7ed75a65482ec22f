#include "runtime/memory_budget.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick {

MemoryBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      lane_(other.lane_),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        resize(0);
        budget_ = std::exchange(other.budget_, nullptr);
        lane_ = other.lane_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Charge::~Charge() { resize(0); }

void MemoryBudget::Charge::resize(std::size_t bytes) {
    if (budget_ == nullptr || bytes == bytes_) return;
    budget_->change(lane_, bytes_, bytes);
    bytes_ = bytes;
}

MemoryBudget::MemoryBudget(std::size_t limit)
    : limit_(limit), small_share_(limit / 64), lanes_{Lane{limit / 4}, Lane{limit - limit / 4}} {}

std::size_t MemoryBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return lanes_[small_lane].used + lanes_[large_lane].used;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return lanes_[small_lane].waiters.size() + lanes_[large_lane].waiters.size();
}

std::size_t MemoryBudget::lane_for(std::size_t bytes) const noexcept {
    return bytes <= small_share_ ? small_lane : large_lane;
}

bool MemoryBudget::fits(const Lane& lane, std::size_t bytes) noexcept {
    return lane.used == 0 || (lane.used <= lane.limit && bytes <= lane.limit - lane.used);
}

std::vector<MemoryBudget::Waiter> MemoryBudget::admit(Lane& lane) {
    std::vector<Waiter> admitted;
    while (!lane.waiters.empty() && fits(lane, lane.waiters.front().bytes)) {
        lane.used += lane.waiters.front().bytes;
        admitted.push_back(std::move(lane.waiters.front()));
        lane.waiters.pop_front();
    }
    return admitted;
}

void MemoryBudget::grant(const std::vector<Waiter>& admitted, std::size_t lane) {
    for (const Waiter& w : admitted) w.grant(Charge(this, lane, w.bytes));
}

void MemoryBudget::change(std::size_t lane, std::size_t from, std::size_t to) {
    std::vector<Waiter> admitted;
    {
        std::lock_guard lock(mutex_);
        Lane& l = lanes_[lane];
        l.used = l.used - from + to;
        if (to < from) admitted = admit(l);
    }
    grant(admitted, lane);
}

std::optional<MemoryBudget::Charge> MemoryBudget::try_take(std::size_t bytes) {
    std::size_t lane = lane_for(bytes);
    std::lock_guard lock(mutex_);
    Lane& l = lanes_[lane];
    // Whoever came earlier goes first.
    if (!l.waiters.empty() || !fits(l, bytes)) return std::nullopt;
    l.used += bytes;
    return Charge(this, lane, bytes);
}

asio::awaitable<MemoryBudget::Charge> MemoryBudget::take(std::size_t bytes) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Charge)>(
        [this, bytes, executor](auto handler) {
            // The taker's event loop is kept running while it waits, and the
            // charge reaches it there, whichever thread gave bytes back.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto work = asio::prefer(executor, asio::execution::outstanding_work_t::tracked);
            Waiter waiter{bytes, [shared, work](Charge charge) {
                              asio::post(work, [shared, charge = std::move(charge)]() mutable {
                                  std::move (*shared)(std::move(charge));
                              });
                          }};
            std::size_t lane = lane_for(bytes);
            std::vector<Waiter> admitted;
            {
                std::lock_guard lock(mutex_);
                Lane& l = lanes_[lane];
                l.waiters.push_back(std::move(waiter));
                admitted = admit(l);
            }
            grant(admitted, lane);
        },
        asio::use_awaitable);
}

}  // namespace tarnwick
