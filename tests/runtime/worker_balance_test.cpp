// Placement of new connections and the moves that relieve saturated
// workers, as tables of worker loads.

#include "runtime/worker_balance.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(WorkerBalance, NewConnectionsFillTheFirstWorkersFirst) {
    struct Case {
        std::string name;
        std::vector<WorkerLoad> workers;
        std::size_t chosen;
    } cases[] = {
        {"all idle", {{0, 0}, {0, 0}, {0, 0}}, 0},
        {"the first has room", {{15, 0.5}, {3, 0}, {0, 0}}, 0},
        {"the first is full", {{16, 0.5}, {3, 0}, {0, 0}}, 1},
        {"a saturated worker is passed over", {{2, 0.97}, {16, 0.3}, {5, 0}}, 2},
        // 200 connections in all: a share is 51, so the second still has room.
        {"a large crowd's share", {{51, 0.5}, {50, 0.5}, {99, 0.5}}, 1},
        // 188 in all, a share of 48: every worker has its share.
        {"all full: the unsaturated one with fewest", {{60, 0.5}, {70, 0.96}, {58, 0.2}}, 2},
        {"all full, the one with fewest saturated", {{20, 0.99}, {17, 0.5}, {16, 0.99}}, 1},
        {"all saturated: fewest of all", {{20, 0.99}, {30, 0.99}, {18, 0.99}}, 2},
        {"one worker", {{500, 1.0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_worker(c.workers), c.chosen);
    }
}

TEST(WorkerBalance, SaturatedWorkersHandHalfTheirConnectionsToSpareOnes) {
    struct Case {
        std::string name;
        std::vector<WorkerLoad> workers;
        std::vector<Move> moves;
    } cases[] = {
        {"nobody saturated", {{16, 0.9}, {16, 0.94}, {0, 0}}, {}},
        {"one saturated, the first spare takes half",
         {{16, 0.99}, {8, 0.5}, {0, 0.1}, {0, 0}},
         {{0, 2, 8}}},
        {"each spare worker takes from one only",
         {{16, 1.0}, {9, 0.97}, {0, 0}, {0, 0.39}},
         {{0, 2, 8}, {1, 3, 4}}},
        {"more saturated than spare", {{16, 1.0}, {16, 1.0}, {0, 0}}, {{0, 2, 8}}},
        {"no spare worker", {{16, 1.0}, {16, 0.6}}, {}},
        {"a single connection cannot be split", {{1, 1.0}, {0, 0}}, {}},
        {"a spare worker before the saturated one", {{0, 0}, {10, 1.0}}, {{1, 0, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_moves(c.workers), c.moves);
    }
}

TEST(WorkerBalance, ASeatCountsWhereItsConnectionIsAndMovesWhenAsked) {
    WorkerState a;
    WorkerState b;
    std::vector<Seat> seats;
    seats.reserve(3);
    for (int i = 0; i < 3; ++i) seats.emplace_back(a);
    EXPECT_EQ(a.connections, 3u);
    EXPECT_EQ(seats[0].move_if_asked(), nullptr) << "not asked";

    a.order_moves(&b, 2);
    EXPECT_EQ(seats[0].move_if_asked(), &b);
    EXPECT_EQ(seats[0].move_if_asked(), nullptr) << "b was not asked";
    EXPECT_EQ(seats[1].move_if_asked(), &b);
    EXPECT_EQ(seats[2].move_if_asked(), nullptr) << "two moves were asked for";
    EXPECT_EQ(a.connections, 1u);
    EXPECT_EQ(b.connections, 2u);

    a.order_moves(&a, 5);
    EXPECT_EQ(seats[2].move_if_asked(), nullptr) << "a worker never hands to itself";
    EXPECT_EQ(a.connections, 1u);

    seats.pop_back();
    EXPECT_EQ(a.connections, 0u) << "a seat that has gone counts nowhere";
    EXPECT_EQ(b.connections, 2u);
    seats.clear();
    EXPECT_EQ(a.connections + b.connections, 0u);
}

// Connections ask on their own threads while the balancer orders moves on
// another: every seat is counted exactly once, where it is.
TEST(WorkerBalance, SeatsStayCountedWhileTheyMoveUnderOrders) {
    constexpr std::size_t threads = 4;
    constexpr std::size_t seats_per_thread = 8;
    WorkerState workers[threads];
    std::vector<std::vector<Seat>> seats(threads);
    for (std::size_t t = 0; t < threads; ++t)
        for (std::size_t i = 0; i < seats_per_thread; ++i) seats[t].emplace_back(workers[t]);
    std::vector<std::vector<WorkerState*>> places(threads);
    for (std::size_t t = 0; t < threads; ++t) places[t].assign(seats_per_thread, &workers[t]);

    std::atomic<bool> stop{false};
    std::thread balancer([&] {
        for (unsigned round = 0; !stop; ++round)
            workers[round % threads].order_moves(&workers[(round + 1) % threads], 3);
    });
    std::vector<std::thread> owners;
    owners.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        owners.emplace_back([&, t] {
            for (int pass = 0; pass < 2000; ++pass)
                for (std::size_t i = 0; i < seats_per_thread; ++i)
                    if (WorkerState* there = seats[t][i].move_if_asked()) places[t][i] = there;
        });
    }
    for (auto& o : owners) o.join();
    stop = true;
    balancer.join();

    std::uint32_t expected[threads] = {};
    for (std::size_t t = 0; t < threads; ++t)
        for (WorkerState* place : places[t]) ++expected[place - workers];
    for (std::size_t w = 0; w < threads; ++w)
        EXPECT_EQ(workers[w].connections, expected[w]) << "worker " << w;
}

TEST(WorkerBalance, ALongFileMovesToAWorkerThatServesNoConnection) {
    WorkerState a, b, c, d;
    WorkerState* all[] = {&a, &b, &c, &d};
    for (WorkerState* w : all) w->group = all;
    Seat first(a), second(a), on_b(b);
    c.busy = 0.99;  // saturated with no connection of its own counted

    EXPECT_EQ(first.move_for_long_file(), &d) << "b serves one, c is saturated";
    EXPECT_EQ(second.move_for_long_file(), nullptr) << "a now serves it alone";
    EXPECT_EQ(on_b.move_for_long_file(), nullptr) << "alone on b";
    Seat other_on_b(b);
    EXPECT_EQ(on_b.move_for_long_file(), nullptr) << "no worker is idle and unsaturated";
    c.busy = 0.2;
    EXPECT_EQ(on_b.move_for_long_file(), &c);
    EXPECT_EQ(
        std::vector<std::uint32_t>({a.connections, b.connections, c.connections, d.connections}),
        std::vector<std::uint32_t>({1, 1, 1, 1}));
}

// Long files on several busy workers reach for the same idle ones at once:
// each idle worker is taken by one connection, and every seat stays counted.
TEST(WorkerBalance, IdleWorkersAreTakenByOneLongFileEach) {
    constexpr std::size_t busy_workers = 4;
    constexpr std::size_t idle_workers = 2;
    WorkerState workers[busy_workers + idle_workers];
    WorkerState* all[busy_workers + idle_workers];
    for (std::size_t i = 0; i < busy_workers + idle_workers; ++i) all[i] = &workers[i];
    for (WorkerState& w : workers) w.group = all;
    std::vector<std::vector<Seat>> seats(busy_workers);
    for (std::size_t t = 0; t < busy_workers; ++t)
        for (int i = 0; i < 2; ++i) seats[t].emplace_back(workers[t]);

    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> moved{0};
    std::vector<std::thread> owners;
    owners.reserve(busy_workers);
    for (std::size_t t = 0; t < busy_workers; ++t) {
        owners.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < busy_workers) {
            }
            if (seats[t][0].move_for_long_file() != nullptr) moved.fetch_add(1);
        });
    }
    for (auto& o : owners) o.join();

    EXPECT_EQ(moved.load(), idle_workers);
    std::uint32_t total = 0;
    for (WorkerState& w : workers) total += w.connections;
    EXPECT_EQ(total, static_cast<std::uint32_t>(2 * busy_workers));
    for (std::size_t i = busy_workers; i < busy_workers + idle_workers; ++i)
        EXPECT_EQ(workers[i].connections, 1u) << "worker " << i;
}

}  // namespace
}  // namespace tarnwick
