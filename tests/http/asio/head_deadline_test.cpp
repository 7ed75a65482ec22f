// The deadlines of one event loop: each cuts off its own socket's read once
// it has passed, in the order in which they are due, whatever the order in
// which they were started; a stopped one never does; and the loop's one timer
// waits only while a deadline runs.
#include "http/asio/head_deadline.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server socket of the loop, with its client's descriptor.
struct Pair {
    StreamSocket server;
    int client = -1;

    explicit Pair(asio::io_context& io) : server(io) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
        client = fds[1];
    }
    ~Pair() { ::close(client); }
};

// How one head's read ended.
struct Ended {
    std::string name;
    Clock::duration after{};
    bool passed = false;
    bool aborted = false;
};

TEST(HeadDeadlineTest, EachDeadlineCutsOffItsOwnReadInTheOrderDue) {
    asio::io_context io(1);
    struct Head {
        const char* name;
        std::chrono::milliseconds limit;
        bool stopped;  ///< stopped before it is due; its client then closes
    };
    // Started in this order; the short one is due before the long one that
    // was started before it, so the loop's timer waits for it instead.
    const std::array<Head, 4> heads = {{{"long", 300ms, false},
                                        {"short", 20ms, false},
                                        {"stopped", 40ms, true},
                                        {"middle", 100ms, false}}};
    std::vector<std::unique_ptr<Pair>> pairs;
    std::array<HeadDeadline, 4> deadlines;
    std::vector<Ended> ended;
    char buffer[16];
    const auto started = Clock::now();
    for (std::size_t i = 0; i < heads.size(); ++i) {
        pairs.push_back(std::make_unique<Pair>(io));
        StreamSocket& socket = pairs.back()->server;
        deadlines[i].start(socket, heads[i].limit);
        socket.async_read_some(asio::buffer(buffer), [&, i](std::error_code ec, std::size_t) {
            ended.push_back({heads[i].name, Clock::now() - started, deadlines[i].passed(),
                             ec == asio::error::operation_aborted});
        });
    }
    deadlines[2].stop();
    ::shutdown(pairs[2]->client, SHUT_WR);

    io.run_for(5s);
    ASSERT_TRUE(io.stopped()) << "a timer or a read was left waiting";
    ASSERT_EQ(ended.size(), heads.size());
    std::vector<std::string> order;
    order.reserve(ended.size());
    for (const Ended& e : ended) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"stopped", "short", "middle", "long"}));
    for (const Ended& e : ended) {
        const bool stopped = e.name == "stopped";
        EXPECT_EQ(e.passed, !stopped) << e.name;
        EXPECT_EQ(e.aborted, !stopped) << e.name;
    }
    EXPECT_GE(ended[1].after, 20ms);
    // The short head was not held back until the long one was due.
    EXPECT_LT(ended[1].after, 300ms);
    EXPECT_GE(ended[2].after, 100ms);
    EXPECT_GE(ended[3].after, 300ms);
}

TEST(HeadDeadlineTest, AStoppedDeadlineLeavesTheLoopNothingToWaitFor) {
    asio::io_context io(1);
    Pair pair(io);
    {
        HeadDeadline one;
        one.start(pair.server, 10s);
        HeadDeadline two;
        two.start(pair.server, 20s);
        two.stop();
        EXPECT_FALSE(two.running());
        // `one` ends with its scope.
    }
    const auto started = Clock::now();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_LT(Clock::now() - started, 5s);

    // A deadline started again after it has passed runs anew.
    io.restart();
    HeadDeadline again;
    again.start(pair.server, 1ms);
    io.run_for(5s);
    EXPECT_TRUE(again.passed());
    EXPECT_FALSE(again.running());
    again.start(pair.server, 10s);
    EXPECT_FALSE(again.passed());
    EXPECT_TRUE(again.running());
    again.stop();
    EXPECT_FALSE(again.passed());
}

}  // namespace
}  // namespace tarnwick::http
