// Listing pages built on the pool against the budget: a page is a page or a
// failure, never something built on the event loop's thread instead, and a
// page whose client has gone while it waited for room is not built.
#include "serve/budgeted_listing.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

// Allocation failures injected on the threads that ask for them: the next
// `injected_failures` allocations there throw std::bad_alloc, as when memory
// runs out while a page is being built. The replaced operator new below
// reads them, so they can only be globals.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> injected_failures{0};
thread_local bool allocations_may_fail = false;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_may_fail) {
        int left = injected_failures.load();
        while (left > 0) {
            if (injected_failures.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits, a bounded time, until `done()` holds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A pool on the way out: it is being destroyed, which waits for a job that
// holds its only thread, so it takes no more jobs until release().
class StoppingPool {
public:
    /// `pool` was made with new; it is deleted here.
    explicit StoppingPool(BlockingPool* pool) : pool_(pool) {}
    StoppingPool(const StoppingPool&) = delete;
    StoppingPool& operator=(const StoppingPool&) = delete;
    ~StoppingPool() { release(); }

    // Stops the pool from taking jobs.
    void stop() {
        std::promise<void> started;
        std::shared_future<void> released = release_.get_future().share();
        ASSERT_TRUE(pool_
                        ->post([&started, released] {
                            started.set_value();
                            released.wait();
                        })
                        .has_value());
        started.get_future().wait();
        destroyer_ = std::thread([pool = pool_] { delete pool; });
        // Jobs posted before the destruction began run before it ends.
        ASSERT_TRUE(eventually([this] { return !pool_->post([] {}).has_value(); }));
    }

    void release() {
        if (!destroyer_.joinable()) return;
        release_.set_value();
        destroyer_.join();
    }

private:
    BlockingPool* pool_;
    std::promise<void> release_;
    std::thread destroyer_;
};

// The two ends of a connection, the server's and the client's.
struct Connection {
    Connection() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~Connection() {
        for (const int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int server() const { return ends[0]; }
    int client() const { return ends[1]; }
    void close_client() {
        ::close(ends[1]);
        ends[1] = -1;
    }

    int ends[2] = {-1, -1};
};

// What came back for a page, taken before the budget and the storage that
// a page holds on to are gone.
struct Answer {
    std::uint16_t status = 0;
    std::error_code failure;
    std::optional<std::string> page;  ///< a complete body's bytes
    bool empty_body = false;
};

class BudgetedListing : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw-budgeted-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
        root_ = real;
        fs::create_directories(root_ + "/sub");
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            std::ofstream(root_ + "/" + name) << "x";
    }

    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // Lists the served folder's top for the client of `connection` on an
    // event loop of its own. With `wait`, the budget has no room for the
    // page until `while_waiting` has run. The answer, or nothing when none
    // came.
    std::optional<Answer> list(BlockingPool& pool, bool wait,
                               const std::function<void()>& while_waiting = {}) {
        return list_for(connection_, pool, wait, while_waiting);
    }

    std::optional<Answer> list_for(Connection& connection, BlockingPool& pool, bool wait,
                                   const std::function<void()>& while_waiting = {}) {
        // Shares above one byte are large; the large ones may hold 48 bytes.
        MemoryBudget budget(64);
        std::optional<MemoryBudget::Charge> held;
        if (wait) held = budget.try_take(48);
        SpareStorage storage(0, 0);
        Config config;
        FolderToList listed{.folder = UniqueFd(::open(root_.c_str(), O_RDONLY | O_CLOEXEC)),
                            .relative_path = "",
                            .served_root = root_,
                            .top = true};
        std::optional<Answer> answer;
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                const http::Response r = co_await listing_within_budget(
                    std::move(listed), config, budget, pool, storage, connection.server());
                Answer& a = answer.emplace();
                a.status = r.status;
                a.failure = r.failure.value_or(std::error_code());
                a.empty_body = std::holds_alternative<http::EmptyBody>(r.body);
                if (const auto* bytes = std::get_if<http::StaticBody>(&r.body))
                    a.page = std::string(bytes->bytes);
            },
            asio::detached);
        std::thread loop([&] { io.run_for(10s); });
        if (wait) {
            EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; }));
            if (while_waiting) while_waiting();
            held.reset();
        }
        loop.join();
        return answer;
    }

    // The answer is the folder's page.
    static void expect_page(const std::optional<Answer>& answer) {
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->failure) << answer->failure.message();
        EXPECT_EQ(answer->status, 200);
        ASSERT_TRUE(answer->page);
        for (const char* row : {"<a href=\"/sub/\">sub/</a>", "<a href=\"/a.txt\">a.txt</a>",
                                "<a href=\"/c.txt\">c.txt</a>"})
            EXPECT_NE(answer->page->find(row), std::string::npos) << row;
    }

    // The answer is a failure: nothing of a page is sent.
    static void expect_failure(const std::optional<Answer>& answer, std::string_view text) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->failure.message(), text);
        EXPECT_TRUE(answer->empty_body);
    }

    std::string root_;
    Connection connection_;
};

TEST_F(BudgetedListing, APageIsBuiltAtOnceOrOnceThereIsRoom) {
    BlockingPool pool(1);
    expect_page(list(pool, false));
    expect_page(list(pool, true));
}

// A client that has gone while its page waited for room costs no page: one
// that closed, or ended its sending direction with nothing behind its
// request. One that sent another request meanwhile and then ended is still
// waiting for the answers.
TEST_F(BudgetedListing, APageWhoseClientHasGoneWhileItWaitedIsNotBuilt) {
    struct Case {
        const char* what;
        std::function<void(Connection&)> leave;
        bool built;
    };
    const Case cases[] = {
        {"closed", [](Connection& c) { c.close_client(); }, false},
        {"ended sending", [](Connection& c) { ::shutdown(c.client(), SHUT_WR); }, false},
        {"sent another request, then ended sending",
         [](Connection& c) {
             ASSERT_EQ(::write(c.client(), "GET / HTTP/1.1\r\n\r\n", 18), 18);
             ::shutdown(c.client(), SHUT_WR);
         },
         true},
    };
    BlockingPool pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        const auto answer = list_for(connection, pool, true, [&] { c.leave(connection); });
        if (c.built) {
            expect_page(answer);
        } else {
            expect_failure(answer, "Software caused connection abort");
        }
    }
}

TEST_F(BudgetedListing, AClientThatHasGoneIsToldFromOneThatIsThere) {
    Connection c;
    EXPECT_FALSE(client_has_left(c.server()));
    ASSERT_EQ(::write(c.client(), "x", 1), 1);
    EXPECT_FALSE(client_has_left(c.server()));
    ::shutdown(c.client(), SHUT_WR);
    EXPECT_FALSE(client_has_left(c.server())) << "a byte is still to be read";
    char byte;
    ASSERT_EQ(::read(c.server(), &byte, 1), 1);
    EXPECT_TRUE(client_has_left(c.server()));
    c.close_client();
    EXPECT_TRUE(client_has_left(c.server()));
    EXPECT_FALSE(client_has_left(-1));
}

// A job that runs out of memory, before or after the page waited for room,
// is a failure of the page, not an empty page built from what it left.
TEST_F(BudgetedListing, AJobThatFailsEndsInAFailureNotAnEmptyPage) {
    BlockingPool pool(1, std::chrono::hours(1));
    // The pool's one thread is the only one whose allocations may fail.
    std::promise<void> marked;
    ASSERT_TRUE(pool.post([&marked] {
                        allocations_may_fail = true;
                        marked.set_value();
                    })
                    .has_value());
    marked.get_future().wait();

    injected_failures = 1;
    expect_failure(list(pool, false), "background task failed");
    EXPECT_EQ(injected_failures.load(), 0);
    expect_failure(list(pool, true, [] { injected_failures = 1; }), "background task failed");
    EXPECT_EQ(injected_failures.load(), 0);
    expect_page(list(pool, true));
}

// A pool that takes no job: the page is not built on the event loop's
// thread instead.
TEST_F(BudgetedListing, APoolThatTakesNoJobBuildsNoPage) {
    {
        auto* pool = new BlockingPool(1);
        StoppingPool stopping(pool);
        stopping.stop();
        expect_failure(list(*pool, false), "background task failed");
    }
    auto* pool = new BlockingPool(1);
    StoppingPool stopping(pool);
    expect_failure(list(*pool, true, [&] { stopping.stop(); }), "background task failed");
}

}  // namespace
}  // namespace tarnwick
