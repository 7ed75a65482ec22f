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

}  // namespace tarnwick
