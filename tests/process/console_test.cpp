#include "process/console.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Standard output is pointed at a pipe for the test's duration.
class StdoutPipe {
public:
    StdoutPipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_end_ = fds[0];
        // A one-page pipe makes the kernel split every long write.
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(read_end_, buf, sizeof buf)) > 0)
                text_.append(buf, static_cast<size_t>(n));
        });
    }

    // Restores standard output and returns everything written meanwhile.
    std::string finish() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        reader_.join();
        ::close(read_end_);
        return text_;
    }

private:
    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(Console, LinesOfConcurrentWritersNeverMix) {
    // Each writer repeats its own letter, in lines below and above the size
    // one write keeps whole; a line is intact when it holds one letter only.
    constexpr int writers = 4;
    constexpr int lines_each = 200;
    const std::vector<size_t> lengths = {40, PIPE_BUF, PIPE_BUF + 1, 3 * PIPE_BUF};

    StdoutPipe pipe;
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < lines_each; ++i) {
                std::string line(lengths[static_cast<size_t>(i) % lengths.size()] - 1,
                                 char('a' + w));
                line += '\n';
                console::out(line);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string text = pipe.finish();

    std::vector<int> seen(writers, 0);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "output ends inside a line";
        std::string_view line(text.data() + start, end - start);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos)
            << "mixed line starting at byte " << start;
        // A letter before 'a' wraps to a large index and fails as well.
        const auto w = static_cast<size_t>(line[0] - 'a');
        ASSERT_LT(w, static_cast<size_t>(writers));
        EXPECT_EQ(line.size() + 1, lengths[static_cast<size_t>(seen[w]) % lengths.size()]);
        ++seen[w];
        start = end + 1;
    }
    EXPECT_EQ(seen, std::vector<int>(writers, lines_each));
}

}  // namespace
}  // namespace tarnwick
