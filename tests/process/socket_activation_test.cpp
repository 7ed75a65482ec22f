#include "process/socket_activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct Environment {
    std::optional<std::string> pid;
    std::optional<std::string> fds;
};

void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// The descriptors from 3 on are this test's own: it opens them itself, so
// that marking them close-on-exec can be seen.
class PassedSockets : public testing::Test {
protected:
    void SetUp() override {
        for (int fd = first_passed_fd; fd < first_passed_fd + 2; ++fd) {
            int opened = ::open("/dev/null", O_RDONLY);
            ASSERT_GE(opened, 0);
            if (opened != fd) {
                ASSERT_EQ(::dup2(opened, fd), fd);
                ::close(opened);
            }
            ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
        }
    }
    void TearDown() override {
        for (int fd = first_passed_fd; fd < first_passed_fd + 2; ++fd) ::close(fd);
    }

    Result<int, std::string> take(const Environment& env) {
        set("LISTEN_PID", env.pid);
        set("LISTEN_FDS", env.fds);
        ::setenv("LISTEN_FDNAMES", "http", 1);
        Result<int, std::string> taken = take_passed_sockets();
        // Removed whatever the outcome, so that no child takes them up.
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
        return taken;
    }

    static bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
};

const std::string self = std::to_string(::getpid());

TEST_F(PassedSockets, NoneWhenTheyAreNotForThisProcess) {
    const Environment cases[] = {
        {std::nullopt, std::nullopt},
        {std::nullopt, "1"},
        {std::to_string(::getpid() + 1), "1"},
        {self, std::nullopt},
    };
    for (const Environment& env : cases) {
        auto taken = take(env);
        ASSERT_TRUE(taken.has_value()) << taken.error();
        EXPECT_EQ(*taken, 0);
    }
    EXPECT_FALSE(close_on_exec(first_passed_fd));
}

TEST_F(PassedSockets, CountsAndMarksThePassedDescriptors) {
    auto one = take({self, "1"});
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(*one, 1);
    EXPECT_TRUE(close_on_exec(first_passed_fd));
    EXPECT_FALSE(close_on_exec(first_passed_fd + 1));

    auto two = take({"+" + self, "2"});
    ASSERT_TRUE(two.has_value()) << two.error();
    EXPECT_EQ(*two, 2);
    EXPECT_TRUE(close_on_exec(first_passed_fd + 1));
}

TEST_F(PassedSockets, MalformedVariablesAreErrors) {
    struct Case {
        Environment env;
        const char* error;
    };
    const Case cases[] = {
        {{"abc", "1"}, "LISTEN_PID is not a process id: \"abc\""},
        {{"", "1"}, "LISTEN_PID is not a process id: \"\""},
        {{"0", "1"}, "LISTEN_PID is not a process id: \"0\""},
        {{self, "0"}, "LISTEN_FDS is not a positive number of sockets: \"0\""},
        {{self, "-1"}, "LISTEN_FDS is not a positive number of sockets: \"-1\""},
        {{self, "1x"}, "LISTEN_FDS is not a positive number of sockets: \"1x\""},
        {{self, " 1"}, "LISTEN_FDS is not a positive number of sockets: \" 1\""},
    };
    for (const Case& c : cases) {
        auto taken = take(c.env);
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error(), c.error);
    }
    EXPECT_FALSE(close_on_exec(first_passed_fd));
}

// A descriptor that is not open cannot have been passed.
TEST_F(PassedSockets, ClosedDescriptorIsAnError) {
    ::close(first_passed_fd + 1);
    auto taken = take({self, "2"});
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().rfind("passed descriptor 4: Bad file descriptor", 0), 0u)
        << taken.error();
}

}  // namespace
}  // namespace tarnwick
