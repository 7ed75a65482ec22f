#include "runtime/worker_balance.hpp"

#include <algorithm>

namespace tarnwick {

std::size_t choose_worker(std::span<const WorkerLoad> workers) {
    std::uint64_t total = 0;
    for (const WorkerLoad& w : workers) total += w.connections;
    // A large crowd still goes to a few workers at first: a burst of
    // connections comes before any of their load shows.
    const std::uint64_t share =
        std::max<std::uint64_t>(connections_before_next_worker, total / 4 + 1);
    std::size_t fewest = 0;
    std::size_t fewest_unsaturated = workers.size();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const WorkerLoad& w = workers[i];
        if (w.connections < workers[fewest].connections) fewest = i;
        if (w.busy >= saturated_share) continue;
        if (w.connections < share) return i;
        if (fewest_unsaturated == workers.size() ||
            w.connections < workers[fewest_unsaturated].connections)
            fewest_unsaturated = i;
    }
    return fewest_unsaturated < workers.size() ? fewest_unsaturated : fewest;
}

std::vector<Move> plan_moves(std::span<const WorkerLoad> workers) {
    std::vector<Move> moves;
    std::size_t next_spare = 0;
    for (std::size_t from = 0; from < workers.size(); ++from) {
        const WorkerLoad& hot = workers[from];
        if (hot.busy < saturated_share || hot.connections < 2) continue;
        while (next_spare < workers.size() && workers[next_spare].busy >= spare_share) ++next_spare;
        if (next_spare == workers.size()) break;
        moves.push_back({from, next_spare, hot.connections / 2});
        ++next_spare;
    }
    return moves;
}

WorkerState* Seat::move_if_asked() {
    // Most calls end here, on a value that only the balancer changes.
    std::uint32_t left = worker_->to_move.load(std::memory_order_relaxed);
    if (left == 0) return nullptr;
    while (left > 0 && !worker_->to_move.compare_exchange_weak(
                           left, left - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    WorkerState* there = worker_->move_to.load(std::memory_order_relaxed);
    if (left == 0 || there == nullptr || there == worker_) return nullptr;
    there->connections.fetch_add(1, std::memory_order_relaxed);
    worker_->connections.fetch_sub(1, std::memory_order_relaxed);
    worker_ = there;
    return there;
}

WorkerState* Seat::move_for_long_file() {
    if (worker_->connections.load(std::memory_order_relaxed) < 2) return nullptr;
    for (WorkerState* there : worker_->group) {
        if (there == worker_ || there->busy.load(std::memory_order_relaxed) >= saturated_share ||
            there->connections.load(std::memory_order_relaxed) != 0)
            continue;
        // The count claims the worker: of two connections that find it
        // idle at once, one goes there.
        std::uint32_t none = 0;
        if (!there->connections.compare_exchange_strong(none, 1, std::memory_order_relaxed))
            continue;
        worker_->connections.fetch_sub(1, std::memory_order_relaxed);
        worker_ = there;
        return there;
    }
    return nullptr;
}

}  // namespace tarnwick
