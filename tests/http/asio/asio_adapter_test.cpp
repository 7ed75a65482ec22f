// The socket side of a connection: answers that are ready at once and answers
// that have to be waited for, in order, and a handler that fails.
#include "http/asio/asio_adapter.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "http/connection.hpp"

namespace tarnwick::http {
namespace {

// What the handlers of one test saw, in order.
struct Log {
    std::vector<std::string> handled;
    std::vector<std::optional<ConnectionError>> ended;
    bool hold_ended = false;
};

Response text_response(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

// Sets its flag when it ends.
class FlagHold final : public BodyHold {
public:
    explicit FlagHold(bool& ended) : ended_(ended) {}
    ~FlagHold() override { ended_ = true; }

private:
    bool& ended_;
};

// A body of 10 bytes whose reading fails the way a job on the pool can fail:
// it throws.
class ThrowingBody final : public BodyStream {
public:
    Chunk read() override { throw std::bad_alloc(); }
};

// "/late/..." answers after a timer, "/boom" throws, "/big/<n>" answers with
// n bytes held by a FlagHold, "/throwing-body" answers with a body that
// cannot be read, anything else answers at once; the body names the path, so
// the order of answers shows.
class TestHandler final : public ConnectionHandler {
public:
    TestHandler(asio::io_context& io, Log& log) : io_(io), log_(log) {}

    Reply handle(const Request& request) override {
        std::string path(request.path);
        log_.handled.push_back(path);
        if (path == "/boom") throw std::runtime_error("handler failed");
        if (path.starts_with("/late/")) return late(io_, path);
        if (path.starts_with("/big/")) {
            Response r = text_response(std::string(std::stoul(path.substr(5)), 'b'));
            r.hold = std::make_unique<FlagHold>(log_.hold_ended);
            return r;
        }
        if (path == "/throwing-body") {
            Response r;
            r.headers.append("content-length", "10");
            r.body = std::make_unique<ThrowingBody>();
            return r;
        }
        return text_response(path);
    }

    void ended(std::optional<ConnectionError> error) override {
        log_.ended.push_back(std::move(error));
    }

private:
    static asio::awaitable<Response> late(asio::io_context& io, std::string path) {
        asio::steady_timer timer(io, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        co_return text_response(path);
    }

    asio::io_context& io_;
    Log& log_;
};

// The adapter serves TCP sockets, so each test connection is a real one over
// the loopback interface.
struct Pair {
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
};

Pair connect_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    return {std::move(client), std::move(server)};
}

// Reads what the server sends until it closes or `want` bytes arrived,
// running the event loop meanwhile.
std::string receive(asio::io_context& io, asio::ip::tcp::socket& client, std::size_t want) {
    client.non_blocking(true);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(5));
        io.restart();
        char buf[4096];
        std::error_code ec;
        std::size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) continue;
        if (ec || n == 0) break;
        got.append(buf, n);
    }
    return got;
}

std::string answer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
}

const ConnectionSettings& settings() {
    static BlockingPool pool(2);
    static const ConnectionSettings s{pool};
    return s;
}

TEST(AsioAdapterTest, AnswersThatWaitAndAnswersAtOnceKeepTheirOrder) {
    asio::io_context io(1);
    Log log;
    Pair pair = connect_pair(io);
    start_http_connection(std::move(pair.server), settings(),
                          std::make_unique<TestHandler>(io, log));
    // Pipelined: the waiting answer must go out before the ready ones after it.
    std::string requests =
        "GET /a HTTP/1.1\r\n\r\nGET /late/b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n";
    asio::write(pair.client, asio::buffer(requests));
    std::string got = receive(io, pair.client, 3 * 60);

    std::vector<std::string> bodies;
    std::size_t pos = 0;
    for (;;) {
        std::size_t head_end = got.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        std::string head = got.substr(pos, head_end - pos);
        std::size_t len_at = head.find("content-length: ");
        ASSERT_NE(len_at, std::string::npos) << head;
        std::size_t len = std::stoul(head.substr(len_at + 16));
        bodies.push_back(got.substr(head_end + 4, len));
        pos = head_end + 4 + len;
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"/a", "/late/b", "/c"}));
    EXPECT_EQ(log.handled, (std::vector<std::string>{"/a", "/late/b", "/c"}));

    // The connection goes on after the pause: another request, another answer.
    asio::write(pair.client, asio::buffer(std::string("GET /late/d HTTP/1.1\r\n\r\n")));
    std::string more = receive(io, pair.client, 1);
    EXPECT_NE(more.find("\r\n\r\n/late/d"), std::string::npos) << more;
    EXPECT_TRUE(log.ended.empty());
}

TEST(AsioAdapterTest, AHandlerThatFailsEndsOnlyItsOwnConnection) {
    asio::io_context io(1);
    Log log;
    Pair failing = connect_pair(io);
    Pair other = connect_pair(io);
    start_http_connection(std::move(failing.server), settings(),
                          std::make_unique<TestHandler>(io, log));
    start_http_connection(std::move(other.server), settings(),
                          std::make_unique<TestHandler>(io, log));

    asio::write(failing.client, asio::buffer(std::string("GET /boom HTTP/1.1\r\n\r\n")));
    // Closed without an answer.
    EXPECT_EQ(receive(io, failing.client, 1), "");
    ASSERT_EQ(log.ended.size(), 1u);
    EXPECT_FALSE(log.ended[0].has_value());

    // The event loop still serves the other connection, before and after a pause.
    asio::write(other.client,
                asio::buffer(std::string("GET /late/x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n")));
    std::string got = receive(io, other.client, 2 * 60);
    EXPECT_EQ(got.find(answer("/late/x")), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\n/y"), std::string::npos) << got;
}

TEST(AsioAdapterTest, ABodyThatThrowsOnThePoolFailsItsConnectionOnly) {
    asio::io_context io(1);
    Log log;
    Pair failing = connect_pair(io);
    Pair other = connect_pair(io);
    start_http_connection(std::move(failing.server), settings(),
                          std::make_unique<TestHandler>(io, log));
    start_http_connection(std::move(other.server), settings(),
                          std::make_unique<TestHandler>(io, log));

    // As a body whose file cannot be read: the head is out, the body never
    // comes, and the connection ends with the error that the console shows.
    asio::write(failing.client, asio::buffer(std::string("GET /throwing-body HTTP/1.1\r\n\r\n")));
    std::string got = receive(io, failing.client, 1 << 20);
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n"), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    ASSERT_EQ(log.ended.size(), 1u);
    ASSERT_TRUE(log.ended[0].has_value());
    EXPECT_NE(describe(*log.ended[0]).find("background task failed"), std::string::npos)
        << describe(*log.ended[0]);

    // The pool and the event loop go on serving.
    asio::write(other.client, asio::buffer(std::string("GET /y HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(receive(io, other.client, answer("/y").size()).find(answer("/y")), 0u);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// Socket buffers much smaller than the answers, so that the server's writes
// wait for the client's reads instead of filling the kernel's buffers. (Not
// smaller than a loopback segment, or the kernel sends only in probes.)
Pair narrow_pair(asio::io_context& io) {
    Pair pair = connect_pair(io);
    pair.client.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
    pair.server.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    return pair;
}

// Runs the loop until `done()` or the hang guard; false on the guard.
template <typename Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds guard = 20s) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.run_for(5ms);
        io.restart();
    }
    return true;
}

TEST(AsioAdapterTest, AClientThatAcceptsNothingIsEndedAfterTheSendLimit) {
    asio::io_context io(1);
    Log log;
    BlockingPool pool(1);
    ConnectionSettings quick{pool, 200ms};
    Pair pair = narrow_pair(io);
    start_http_connection(std::move(pair.server), quick, std::make_unique<TestHandler>(io, log));
    asio::write(pair.client, asio::buffer(std::string("GET /big/8000000 HTTP/1.1\r\n\r\n")));

    ASSERT_TRUE(run_until(io, [&] { return !log.ended.empty(); }));
    ASSERT_TRUE(log.ended[0].has_value());
    EXPECT_EQ(describe(*log.ended[0]),
              "HttpError(BodyWrite, Connection timed out (os error 110, kind: timed out))");
    EXPECT_TRUE(log.hold_ended) << "the unsent body is let go with the connection";
}

TEST(AsioAdapterTest, ASlowReaderAndAnIdleConnectionAreNeverEnded) {
    asio::io_context io(1);
    Log log;
    BlockingPool pool(1);
    ConnectionSettings quick{pool, 500ms};
    Pair pair = narrow_pair(io);
    start_http_connection(std::move(pair.server), quick, std::make_unique<TestHandler>(io, log));
    const std::size_t size = 8000000;
    asio::write(pair.client,
                asio::buffer("GET /big/" + std::to_string(size) + " HTTP/1.1\r\n\r\n"));

    // 64 KiB every 20 ms: the whole answer takes many times the limit, yet
    // the client's buffer empties well within it, so the peer's kernel takes
    // more bytes all the time.
    pair.client.non_blocking(true);
    std::string got;
    auto started = std::chrono::steady_clock::now();
    auto next_read = started;
    ASSERT_TRUE(run_until(
        io,
        [&] {
            if (!log.ended.empty()) return true;
            if (std::chrono::steady_clock::now() < next_read) return false;
            next_read += 20ms;
            char buf[64 * 1024];
            std::error_code ec;
            std::size_t n = pair.client.read_some(asio::buffer(buf), ec);
            if (!ec) got.append(buf, n);
            return got.size() > size && got.ends_with(std::string(100, 'b')) &&
                   got.size() - got.find("\r\n\r\n") - 4 == size;
        },
        60s));
    EXPECT_TRUE(log.ended.empty())
        << describe(*log.ended[0]) << " after " << got.size() << " bytes";
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * quick.send_timeout);
    EXPECT_TRUE(log.hold_ended);

    // Idle for many times the limit, then a request that is answered.
    bool waited = false;
    asio::steady_timer idle(io, 5 * quick.send_timeout);
    idle.async_wait([&](std::error_code) { waited = true; });
    ASSERT_TRUE(run_until(io, [&] { return waited; }));
    EXPECT_TRUE(log.ended.empty());
    asio::write(pair.client, asio::buffer(std::string("GET /still-here HTTP/1.1\r\n\r\n")));
    std::string more = receive(io, pair.client, answer("/still-here").size());
    EXPECT_EQ(more.find(answer("/still-here")), 0u) << more;
    EXPECT_TRUE(log.ended.empty());
}

// Counts the answers in `got`, whose bodies name their paths.
std::size_t count_of(const std::string& got, std::string_view body) {
    std::size_t n = 0;
    for (std::size_t at = got.find(body); at != std::string::npos; at = got.find(body, at + 1)) ++n;
    return n;
}

// An idle connection waits for its next request without asking the kernel
// first when its latest read found nothing left; these are the ways in which
// input can be left behind that read. Each case starts after one exchange,
// so that its input arrives while the connection waits, and the run that
// reads it is started by the event the input caused.
TEST(AsioAdapterTest, InputBehindAReadIsNeverMissed) {
    auto exchange_once = [](asio::io_context& io, Pair& pair) {
        asio::write(pair.client, asio::buffer(std::string("GET /first HTTP/1.1\r\n\r\n")));
        EXPECT_TRUE(receive(io, pair.client, answer("/first").size() + 4 + 6).ends_with("/first"));
    };
    {
        // Pipelined requests that fill whole reads, so that a read ends
        // between two requests and the connection looks idle with more
        // input queued behind.
        asio::io_context io(1);
        Log log;
        Pair pair = connect_pair(io);
        start_http_connection(std::move(pair.server), settings(),
                              std::make_unique<TestHandler>(io, log));
        exchange_once(io, pair);
        const std::string request = "GET /p HTTP/1.1\r\nX: 12345678\r\n\r\n";
        ASSERT_EQ(Connection::read_size % request.size(), 0u);
        const std::size_t requests = 1500;
        std::string burst;
        for (std::size_t i = 0; i < requests; ++i) burst += request;
        pair.client.non_blocking(false);
        asio::write(pair.client, asio::buffer(burst));
        pair.client.non_blocking(true);
        std::string got;
        EXPECT_TRUE(run_until(
            io,
            [&] {
                char buf[65536];
                std::error_code ec;
                std::size_t n = pair.client.read_some(asio::buffer(buf), ec);
                if (!ec) got.append(buf, n);
                return count_of(got, "\r\n\r\n/p") == requests || !log.ended.empty();
            },
            5s));
        EXPECT_EQ(log.handled.size(), 1 + requests);
        EXPECT_TRUE(log.ended.empty());
    }
    {
        // A request and the end of the input together: the end is seen after
        // the answer, and the connection ends.
        asio::io_context io(1);
        Log log;
        Pair pair = connect_pair(io);
        start_http_connection(std::move(pair.server), settings(),
                              std::make_unique<TestHandler>(io, log));
        exchange_once(io, pair);
        int on = 1;
        ::setsockopt(pair.client.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        pair.client.non_blocking(false);
        asio::write(pair.client, asio::buffer(std::string("GET /last HTTP/1.1\r\n\r\n")));
        pair.client.shutdown(asio::socket_base::shutdown_send);
        EXPECT_TRUE(run_until(
            io, [&] { return !log.ended.empty(); }, 5s));
        EXPECT_EQ(log.handled, (std::vector<std::string>{"/first", "/last"}));
        EXPECT_TRUE(receive(io, pair.client, 1000).ends_with("\r\n\r\n/last"));
    }
    {
        // One request per turn, each sent after the answer to the one before.
        asio::io_context io(1);
        Log log;
        Pair pair = connect_pair(io);
        start_http_connection(std::move(pair.server), settings(),
                              std::make_unique<TestHandler>(io, log));
        for (int i = 0; i < 200; ++i) {
            std::string path = "/turn" + std::to_string(i);
            asio::write(pair.client, asio::buffer("GET " + path + " HTTP/1.1\r\n\r\n"));
            std::string got = receive(io, pair.client, answer(path).size() + 4 + path.size());
            ASSERT_TRUE(got.ends_with("\r\n\r\n" + path)) << i << ": " << got;
        }
        EXPECT_TRUE(log.ended.empty());
    }
}

// What a prepared listener gives the connections it accepts.
TEST(AsioAdapterTest, APreparedListenerPassesItsOptionsToItsConnections) {
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    prepare_listener(acceptor.native_handle());
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    for (int option : {TCP_INQ, TCP_NODELAY}) {
        int value = 0;
        socklen_t size = sizeof value;
        ASSERT_EQ(::getsockopt(server.native_handle(), IPPROTO_TCP, option, &value, &size), 0);
        EXPECT_EQ(value, 1) << "option " << option;
    }
}

// Answers with the path; after its first answer it asks to go on in `away`.
// Each request's thread is noted, as is the thread the connection ends on.
class MovingHandler final : public ConnectionHandler {
public:
    MovingHandler(asio::io_context& away, std::vector<std::thread::id>& threads,
                  std::optional<std::thread::id>& ended_on)
        : away_(away), threads_(threads), ended_on_(ended_on) {}

    Reply handle(const Request& request) override {
        threads_.push_back(std::this_thread::get_id());
        return text_response(std::string(request.path));
    }
    void ended(std::optional<ConnectionError> error) override {
        EXPECT_FALSE(error) << describe(*error);
        ended_on_ = std::this_thread::get_id();
    }
    asio::io_context* next_loop(MovePoint) override {
        return std::exchange(moved_, true) ? nullptr : &away_;
    }

private:
    asio::io_context& away_;
    std::vector<std::thread::id>& threads_;
    std::optional<std::thread::id>& ended_on_;
    bool moved_ = false;
};

// Reads from a blocking socket until `text` has arrived (or 5 s passed).
std::string read_until(asio::ip::tcp::socket& client, std::string_view text) {
    timeval limit{5, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    while (got.find(text) == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Two event loops, each run by a thread of its own, and a client of a
// server socket that belongs to `home`, as an accepted one would.
struct TwoLoops {
    asio::io_context home{1};
    asio::io_context away{1};
    asio::executor_work_guard<asio::io_context::executor_type> home_work =
        asio::make_work_guard(home);
    asio::executor_work_guard<asio::io_context::executor_type> away_work =
        asio::make_work_guard(away);
    asio::io_context client_io{1};
    Pair pair = connect_pair(client_io);
    std::thread home_thread{[this] { home.run(); }};
    std::thread away_thread{[this] { away.run(); }};
    const std::thread::id home_id = home_thread.get_id();
    const std::thread::id away_id = away_thread.get_id();

    ~TwoLoops() {
        if (home_thread.joinable()) finish();
    }

    /// Serves the server socket with `handler`, starting on home's thread.
    void serve(std::unique_ptr<ConnectionHandler> handler) {
        StreamSocket server(home);
        const auto endpoint = pair.server.local_endpoint();
        server.assign(asio::generic::stream_protocol(endpoint.protocol().family(), IPPROTO_TCP),
                      pair.server.release());
        asio::post(home, [server = std::move(server), handler = std::move(handler)]() mutable {
            start_http_connection(std::move(server), settings(), std::move(handler));
        });
    }

    /// Lets both loops run out, and waits for their threads.
    void finish() {
        home_work.reset();
        away_work.reset();
        home_thread.join();
        away_thread.join();
    }
};

TEST(AsioAdapterTest, AnIdleConnectionMovesToTheLoopItsHandlerNames) {
    TwoLoops loops;
    Pair& pair = loops.pair;
    std::vector<std::thread::id> threads;
    std::optional<std::thread::id> ended_on;
    loops.serve(std::make_unique<MovingHandler>(loops.away, threads, ended_on));

    asio::write(pair.client,
                asio::buffer(std::string("GET /first HTTP/1.0\r\nconnection: keep-alive\r\n\r\n")));
    const std::string first = read_until(pair.client, "/first");
    asio::write(
        pair.client,
        asio::buffer(std::string("GET /second HTTP/1.0\r\nconnection: keep-alive\r\n\r\n")));
    const std::string second = read_until(pair.client, "/second");
    pair.client.shutdown(asio::socket_base::shutdown_send);
    const std::string rest = read_until(pair.client, "never sent");

    loops.finish();
    EXPECT_NE(first.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << first;
    // The moved connection still answers an HTTP/1.0 client that asked to be
    // kept alive, as it did before the move.
    EXPECT_NE(second.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("connection: keep-alive\r\n"), std::string::npos) << second;
    EXPECT_EQ(rest, "");
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], loops.home_id);
    EXPECT_EQ(threads[1], loops.away_id);
    EXPECT_EQ(ended_on, loops.away_id);
}

// A look at the page cache: where it began in the body, and its length.
struct Look {
    std::uint64_t offset, count;
    bool operator==(const Look&) const = default;
};

// A body sent from its own open file, which logs every look at the page
// cache and is told each time that the bytes are there.
class LoggedFileBody final : public BodyStream {
public:
    LoggedFileBody(int fd, std::vector<Look>& looks) : fd_(fd), looks_(looks) {}
    ~LoggedFileBody() override { ::close(fd_); }
    Chunk read() override { return {{}, std::make_error_code(std::errc::io_error)}; }
    int file_descriptor() const override { return fd_; }
    bool file_bytes_cached(std::uint64_t offset, std::uint64_t count) const override {
        looks_.push_back({offset, count});
        return true;
    }

private:
    int fd_;
    std::vector<Look>& looks_;
};

// Where a file handler's connection was served.
struct FileTrail {
    std::deque<std::vector<Look>> looks;  ///< per body
    std::vector<std::thread::id> handled_on;
    std::optional<std::thread::id> ended_on;
    int asked_between_steps = 0;
};

// Answers every request with the whole of one file, opened afresh. Given a
// loop `away`, it asks to go on there the first time it is asked between
// two steps of the file.
class FileHandler final : public ConnectionHandler {
public:
    FileHandler(std::string path, std::size_t size, FileTrail& trail,
                asio::io_context* away = nullptr)
        : path_(std::move(path)), size_(size), trail_(trail), away_(away) {}

    Reply handle(const Request&) override {
        trail_.handled_on.push_back(std::this_thread::get_id());
        Response r;
        r.headers.append("content-length", std::to_string(size_));
        r.body = std::make_unique<LoggedFileBody>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC),
                                                  trail_.looks.emplace_back());
        return r;
    }
    void ended(std::optional<ConnectionError> error) override {
        EXPECT_FALSE(error) << describe(*error);
        trail_.ended_on = std::this_thread::get_id();
    }
    asio::io_context* next_loop(MovePoint point) override {
        if (point != MovePoint::file_steps) return nullptr;
        return ++trail_.asked_between_steps == 1 ? away_ : nullptr;
    }

private:
    std::string path_;
    std::size_t size_;
    FileTrail& trail_;
    asio::io_context* away_;
};

// A file of `size` patterned bytes, removed with the object.
struct LongFile {
    explicit LongFile(std::size_t size) : content(size, '\0') {
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
        const int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
        ::close(fd);
    }
    ~LongFile() { ::unlink(path); }

    std::string content;
    char path[64] = "/tmp/tarnwick-long-file-XXXXXX";
};

// The bodies of `count` answers of `size` bytes each, as far as they came.
std::vector<std::string> bodies_in(const std::string& got, std::size_t size, std::size_t count) {
    std::vector<std::string> found;
    for (std::size_t at = 0; found.size() < count;) {
        std::size_t head_end = got.find("\r\n\r\n", at);
        if (head_end == std::string::npos || got.size() - head_end - 4 < size) break;
        found.push_back(got.substr(head_end + 4, size));
        at = head_end + 4 + size;
    }
    return found;
}

// A long file leaves in many short steps, but the page cache is looked at
// only about once per MiB, every byte within a look; the next body on the
// connection starts looking from its own beginning.
TEST(AsioAdapterTest, ALongFileIsLookedAtInTheCacheOncePerMiBAndArrivesWhole) {
    const std::size_t size = 3 * 1024 * 1024 + 12345;
    LongFile file(size);
    asio::io_context io(1);
    FileTrail trail;
    Pair pair = connect_pair(io);
    start_http_connection(std::move(pair.server), settings(),
                          std::make_unique<FileHandler>(file.path, size, trail));
    asio::write(pair.client,
                asio::buffer(std::string("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n")));

    pair.client.non_blocking(true);
    std::string got;
    std::vector<char> buf(1 << 20);
    EXPECT_TRUE(run_until(io, [&] {
        std::error_code ec;
        std::size_t n = pair.client.read_some(asio::buffer(buf), ec);
        if (!ec) got.append(buf.data(), n);
        return bodies_in(got, size, 2).size() == 2;
    }));
    std::vector<std::string> both = bodies_in(got, size, 2);
    ASSERT_EQ(both.size(), 2u) << got.size() << " bytes";
    EXPECT_TRUE(both[0] == file.content && both[1] == file.content) << "the bytes differ";

    const std::deque<std::vector<Look>>& looks = trail.looks;
    ASSERT_EQ(looks.size(), 2u);
    for (const std::vector<Look>& body : looks) {
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body.front(), (Look{0, 1024 * 1024}));
        for (std::size_t i = 1; i < body.size(); ++i) {
            EXPECT_GT(body[i].offset, body[i - 1].offset);
            EXPECT_LE(body[i].offset, body[i - 1].offset + body[i - 1].count)
                << "bytes unlooked at";
        }
        EXPECT_EQ(body.back().offset + body.back().count, size);
        EXPECT_LE(body.size(), 5u);
    }
}

// A connection in the middle of a long file goes on in the loop that its
// handler names between two steps, with the rest of the same response.
TEST(AsioAdapterTest, ALongFileGoesOnInTheLoopItsHandlerNamesBetweenSteps) {
    const std::size_t size = 4 * 1024 * 1024 + 777;
    LongFile file(size);
    TwoLoops loops;
    Pair& pair = loops.pair;
    FileTrail trail;
    loops.serve(std::make_unique<FileHandler>(file.path, size, trail, &loops.away));

    asio::write(pair.client,
                asio::buffer(std::string("GET /f HTTP/1.1\r\nconnection: close\r\n\r\n")));
    timeval limit{5, 0};
    ::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::recv(pair.client.native_handle(), buf.data(), buf.size(), 0)) > 0;)
        got.append(buf.data(), static_cast<std::size_t>(n));
    pair.client.close();  // the server lingers until then
    loops.finish();

    std::vector<std::string> body = bodies_in(got, size, 1);
    ASSERT_EQ(body.size(), 1u) << got.size() << " bytes";
    EXPECT_TRUE(body[0] == file.content) << "the bytes differ";
    EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4 + size) << "nothing after the body";
    EXPECT_EQ(trail.handled_on, std::vector<std::thread::id>{loops.home_id});
    EXPECT_GT(trail.asked_between_steps, 1) << "asked again after the move";
    EXPECT_EQ(trail.ended_on, loops.away_id);
}

}  // namespace
}  // namespace tarnwick::http
