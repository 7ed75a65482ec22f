// Where the steps of a long file stop: on segment boundaries, counted from
// what the socket holds unsent before the step.
#include "http/asio/file_steps.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

TEST(FileSteps, AStepEndsOnTheLastSegmentBoundaryWithinIt) {
    constexpr std::uint64_t loopback = 65483;  // segment of the loopback interface
    constexpr std::uint64_t ethernet = 1448;
    struct Case {
        std::uint64_t step, segment, held, want;
    };
    const Case cases[] = {
        {128 * 1024, loopback, 0, 2 * loopback},
        {128 * 1024, ethernet, 0, 90 * ethernet},
        // A head of 170 bytes waits for the body: it fills the first segment.
        {1024 * 1024, loopback, 170, 16 * loopback - 170},
        // Whole segments held unsent do not move the boundaries.
        {128 * 1024, loopback, 3 * loopback + 170, 2 * loopback - 170},
        // A step that already ends on a boundary.
        {2 * loopback, loopback, 0, 2 * loopback},
        {loopback - 170, loopback, 170, loopback - 170},
        {100, loopback, loopback - 100, 100},
        // No boundary within the step, or none known: the step stays whole.
        {1000, loopback, 100, 1000},
        {128 * 1024, 0, 170, 128 * 1024},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(step_to_segment_end(c.step, c.segment, c.held), c.want)
            << "step " << c.step << ", segment " << c.segment << ", held " << c.held;
    }
}

}  // namespace
}  // namespace tarnwick::http
