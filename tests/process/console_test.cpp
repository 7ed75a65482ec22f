#include "process/console.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console_output.hpp"

namespace tarnwick {
namespace {

// Standard output is pointed at a pipe for the test's duration, one whose
// buffer is small enough that the system splits every long write.
class StdoutPipe {
public:
    StdoutPipe() {
#if defined(_WIN32)
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end_, &write_end, nullptr, 4096))
            throw std::runtime_error("CreatePipe");
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, write_end);
        reader_ = std::thread([this] {
            char buf[65536];
            DWORD n = 0;
            while (::ReadFile(read_end_, buf, sizeof buf, &n, nullptr) && n > 0)
                text_.append(buf, n);
        });
#else
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_end_ = fds[0];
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
#endif
    }

    // Restores standard output and returns everything written meanwhile.
    std::string finish() {
#if defined(_WIN32)
        const HANDLE write_end = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        ::CloseHandle(write_end);
        reader_.join();
        ::CloseHandle(read_end_);
#else
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        reader_.join();
        ::close(read_end_);
#endif
        return text_;
    }

private:
#if defined(_WIN32)
    HANDLE read_end_ = nullptr;
    HANDLE saved_ = nullptr;
#else
    int read_end_ = -1;
    int saved_ = -1;
#endif
    std::thread reader_;
    std::string text_;
};

// Lines below and above the size that one write keeps whole (where the
// system keeps none whole, the sizes of a pipe's page).
// A function, since the platform's size is a constant of another file.
std::size_t whole_size() { return std::max<std::size_t>(platform::whole_write_size, 4096); }

// Nothing is added or translated: UTF-8 stays as it is, and a line ends in
// "\n" alone, also where the C library's text mode would write "\r\n".
TEST(Console, WritesTheBytesOfEachLineAsGiven) {
    const std::string lines[] = {"caf\xc3\xa9 \xe2\x82\xac\n", "\n", "a\r\n",
                                 std::string(5000, 'x') + "\n"};
    StdoutPipe pipe;
    std::string expected;
    for (const std::string& line : lines) {
        console::out(line);
        expected += line;
    }
    EXPECT_EQ(pipe.finish(), expected);
}

TEST(Console, LinesOfConcurrentWritersNeverMix) {
    // Each writer repeats its own letter, in lines below and above the size
    // one write keeps whole; a line is intact when it holds one letter only.
    constexpr int writers = 4;
    constexpr int lines_each = 200;
    const std::vector<size_t> lengths = {40, whole_size(), whole_size() + 1, 3 * whole_size()};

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
