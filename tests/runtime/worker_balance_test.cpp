// Placement of new connections and the moves that relieve saturated
// workers, as tables of worker loads.

#include "runtime/worker_balance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {"one saturated, the first spare takes half", {{16, 0.99}, {8, 0.5}, {0, 0.1}, {0, 0}},
         {{0, 2, 8}}},
        {"each spare worker takes from one only", {{16, 1.0}, {9, 0.97}, {0, 0}, {0, 0.39}},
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

}  // namespace
}  // namespace tarnwick
