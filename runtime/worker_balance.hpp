// Where connections are served: which worker takes a new connection, and
// which connections move when a worker cannot keep up.
//
// Every worker that serves connections sleeps between their requests, and
// waking a sleeping thread on another core costs whoever sent the request
// (on a local connection, the client's own thread, inside the kernel) more
// than answering a small request does. So new connections fill a few
// workers first, which then rarely sleep; only a worker that is busy all the
// time hands connections to idle ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

/// One worker as placement and balancing see it.
struct WorkerLoad {
    std::uint32_t connections = 0;  ///< served now
    double busy = 0;                ///< share of the latest interval its thread ran
};

/// A worker's share of an interval at which it counts as unable to keep up.
inline constexpr double saturated_share = 0.95;
/// A worker's share of an interval at which it can take on connections.
inline constexpr double spare_share = 0.4;
/// A worker takes this many connections before the next one is given any.
inline constexpr std::uint32_t connections_before_next_worker = 16;

/// The worker for a new connection: the first in order that is not
/// saturated and serves fewer than its share (connections_before_next_worker,
/// or a quarter of all connections once that is more); else the unsaturated
/// worker that serves fewest, or the one that serves fewest of all.
std::size_t choose_worker(std::span<const WorkerLoad> workers);

/// Connections that one worker is to hand to another.
struct Move {
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint32_t count = 0;

    friend bool operator==(const Move&, const Move&) = default;
};

/// Each saturated worker with more than one connection hands half of them
/// to a worker with spare time, the first such in order; each of those
/// takes from one saturated worker at most.
std::vector<Move> plan_moves(std::span<const WorkerLoad> workers);

/// What the accept loop, the balancer and a worker's own connections share
/// about that worker.
struct WorkerState {
    /// The connections that it serves now.
    std::atomic<std::uint32_t> connections{0};
    /// Its share of the latest interval.
    std::atomic<double> busy{0};
    /// How many of its connections are to move to `move_to`, each when it
    /// next waits for a request or between two steps of a long file; set by
    /// the balancer only.
    std::atomic<std::uint32_t> to_move{0};
    std::atomic<WorkerState*> move_to{nullptr};
    /// Every worker, itself included; set before it is given connections.
    std::span<WorkerState* const> group;

    /// Tells the worker to hand `count` connections to `to` (none: 0).
    void order_moves(WorkerState* to, std::uint32_t count) {
        move_to.store(to, std::memory_order_relaxed);
        to_move.store(count, std::memory_order_release);
    }
};

/// A connection's place on its worker: counted from the moment it was given
/// to the worker until it is gone, and carried along when it moves.
class Seat {
public:
    explicit Seat(WorkerState& worker) : worker_(&worker) {
        worker_->connections.fetch_add(1, std::memory_order_relaxed);
    }
    Seat(Seat&& other) noexcept : worker_(other.worker_) { other.worker_ = nullptr; }
    Seat& operator=(Seat&&) = delete;
    ~Seat() {
        if (worker_ != nullptr) worker_->connections.fetch_sub(1, std::memory_order_relaxed);
    }

    /// The worker that the connection is to go on in, when its own was told
    /// to hand connections over; the seat then counts there. Else null.
    /// Called on the worker's own thread, between requests and between two
    /// steps of a long file.
    WorkerState* move_if_asked();

    /// Between two steps of a long file: a worker of the group that serves
    /// no connection at all and is not saturated, when the connection's own
    /// serves others too; the seat then counts there. Else null. A long
    /// file to a fast reader keeps a core busy by itself, so two of them on
    /// one worker, or one among a crowd of small requests, would each go at
    /// a fraction of the rate while other cores sleep; the balancer's
    /// halving would take several of its intervals to part them. Called on
    /// the worker's own thread.
    WorkerState* move_for_long_file();

private:
    WorkerState* worker_;
};

}  // namespace tarnwick
