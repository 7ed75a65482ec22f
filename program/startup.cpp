#include "program/startup.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/asio/asio_adapter.hpp"
#include "http/connection_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "process/config.hpp"
#include "process/console.hpp"
#include "serve/dispatcher.hpp"
#include "serve/standard_http.hpp"
#include "base/os_error.hpp"
#include "base/socket_address.hpp"

namespace tarnwick {
namespace {

using asio::ip::tcp;

constexpr std::string_view banner = "Tarnwick version 0.5.1 (2024-12-30)\n";
constexpr int listen_backlog = 1024;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Overrides the number of worker threads (a positive decimal number).
constexpr const char* worker_threads_variable = "TARNWICK_WORKER_THREADS";

[[noreturn]] void fatal_stop(const std::string& line) {
    console::err(line);
    std::_Exit(2);
}

// An event loop sets up its readiness facility (epoll, its wake-up and timer
// descriptors) on first use; doing it here turns a failure into an error
// while the runtime is built, instead of an exception on a running thread.
void set_up_readiness(asio::io_context& context) {
    tcp::socket first_use(context);
}

/// The task runtime: worker threads that run the connection tasks, and the
/// pool for blocking file work. Each worker thread runs its own event loop
/// and keeps the connections it was given: threads that share one loop wake
/// each other for every event, which costs more than the work of a small
/// request.
class Runtime {
public:
    explicit Runtime(unsigned threads) {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    }

    void start() {
        for (auto& worker : workers_) {
            try {
                threads_.emplace_back([&context = worker->context] { context.run(); });
            } catch (const std::system_error& e) {
                fatal_stop("OS can't spawn worker thread: " + short_error_text(e.code()) + "\n");
            }
        }
    }

    /// Drops every connection task and waits for every thread, blocking
    /// file work included.
    void shut_down() {
        for (auto& worker : workers_) worker->context.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        pool_.reset();
    }

    /// The worker for the next connection, in turn. Only the accept loop
    /// calls this, always from the main thread.
    asio::io_context& next_worker() {
        asio::io_context& context = workers_[next_]->context;
        next_ = (next_ + 1) % workers_.size();
        return context;
    }

    BlockingPool& pool() { return *pool_; }

private:
    struct Worker {
        Worker() { set_up_readiness(context); }

        // One thread runs this loop, so it needs no cross-thread wake-ups.
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard =
            asio::make_work_guard(context);
    };

    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_ = 0;
    std::vector<std::thread> threads_;
    std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>();
};

unsigned worker_count() {
    if (const char* text = std::getenv(worker_threads_variable)) {
        std::string_view s(text);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size() || n == 0) {
            fatal_stop(std::string(worker_threads_variable) +
                       " must be a positive decimal number of threads\n");
        }
        return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Each connection costs a descriptor; take all the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/// What the requests of every connection are answered with; it lives as
/// long as the server.
struct Serving {
    BlockingPool& pool;
    const StandardHttp* standard;  ///< with the setting standardHttp only
};

// The dispatcher's side of a connection: the client's address taken at
// accept time, and the report of a connection that ended with an error
// (written after its socket was closed).
class ClientConnection final : public http::ConnectionHandler {
public:
    ClientConnection(const SocketAddress& client, const Serving& serving)
        : client_(client), serving_(serving) {}

    http::Reply handle(const http::Request& request) override {
        return handle_request(request, ip_to_text(client_), serving_.pool, serving_.standard);
    }

    void ended(std::optional<http::ConnectionError> error) override {
        if (error) console::err("Failed to serve connection: " + http::describe(*error) + "\n");
    }

private:
    // The address, not its text: a text member moves this object into the
    // next allocation size, which measured 160 bytes more per idle
    // connection; rendering the text per request costs far less than the
    // request's system calls. For the same reason the pool and the rest
    // are one reference.
    SocketAddress client_;
    const Serving& serving_;
};

void start_connection(tcp::socket socket, SocketAddress client, const Serving& serving) {
    http::start_http_connection(std::move(socket), serving.pool,
                                std::make_unique<ClientConnection>(client, serving));
}

// The start-up record of standard HTTP, when the setting asks for it. A
// missing media-type table leaves every file typed as plain bytes, which is
// said once here rather than found out file by file.
std::optional<StandardHttp> set_up_standard_http(const Config& settings) {
    if (!settings.standardHttp) return std::nullopt;
    auto key = random_sip_key();
    if (!key)
        fatal_stop("Failed to draw the entity-tag key: " + detailed_error_text(key.error()) + "\n");
    auto types = load_media_types(system_media_types_path);
    if (!types) {
        console::err(std::string("Warning: cannot read ") + system_media_types_path + ": " +
                     short_error_text(types.error()) +
                     "; files are sent as application/octet-stream\n");
    }
    return make_standard_http(types ? std::move(*types) : http::MediaTypes{}, *key,
                              settings.showLastModified);
}

// Failures that a client or the load causes, not a broken listener: the
// server reports them and keeps accepting.
bool is_transient_accept_error(const std::error_code& ec, bool& exhausted) {
    exhausted = false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            exhausted = true;
            return true;
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ECONNRESET:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

asio::awaitable<std::error_code> accept_loop(tcp::acceptor& listener, Runtime& runtime,
                                             const Serving& serving) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await listener.async_accept(runtime.next_worker(), peer, as_result);
        if (ec) {
            ec = http::from_asio(ec);
            bool exhausted = false;
            if (ec.category() == std::system_category() && is_transient_accept_error(ec, exhausted)) {
                console::err("Error: " + detailed_error_text(ec) + "\n");
                if (exhausted) {
                    // Let connections close before trying again, instead of spinning.
                    pause.expires_after(std::chrono::milliseconds(50));
                    co_await pause.async_wait(as_result);
                }
                continue;
            }
            co_return ec;
        }
        start_connection(std::move(socket), from_sockaddr(peer.data()), serving);
    }
}

std::error_code open_listener(tcp::acceptor& listener, const SocketAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(address, storage);
    tcp::endpoint endpoint;
    endpoint.resize(length);
    std::memcpy(endpoint.data(), &storage, length);

    std::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (ec) return http::from_asio(ec);
    listener.non_blocking(true, ec);
    // Lets a restarted server bind while connections of the previous one
    // linger; it never lets two listeners share an address.
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(listen_backlog, ec);
    if (ec) {
        std::error_code ignored;
        listener.close(ignored);
    }
    return http::from_asio(ec);
}

}  // namespace

int run_server() {
    // A peer that closed its connection must fail a write with EPIPE, not
    // end the process: sendfile(2) and writes to a closed console pipe
    // would otherwise raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    unsigned threads = worker_count();
    asio::io_context main_context(1);
    std::optional<Runtime> runtime;
    try {
        set_up_readiness(main_context);
        runtime.emplace(threads);
    } catch (const std::system_error& e) {
        fatal_stop("Failed building the Runtime: " + detailed_error_text(http::from_asio(e.code())) + "\n");
    }
    runtime->start();

    console::out(banner);
    const Config& settings = config();
    const std::optional<StandardHttp> standard = set_up_standard_http(settings);
    // Outlives every connection: the runtime is shut down before it ends.
    const Serving serving{runtime->pool(), standard ? &*standard : nullptr};

    auto address = parse_socket_address(settings.bindAddress);
    if (!address) {
        fatal_stop("Failed to parse the listen address \"" + settings.bindAddress +
                   "\": " + address.error() + "\n");
    }

    tcp::acceptor listener(main_context);
    std::error_code failure = open_listener(listener, *address);
    if (!failure) {
        console::out("Listening on http://" + to_text(*address) + "\n");
        console::out("Serving files from: " + settings.basePath + "\n");
        asio::co_spawn(main_context, accept_loop(listener, *runtime, serving),
                       [&failure](std::exception_ptr e, std::error_code ec) {
                           failure = e ? std::make_error_code(std::errc::io_error) : ec;
                       });
        main_context.run();
        std::error_code ignored;
        listener.close(ignored);
    }

    runtime->shut_down();
    console::err("Error: " + detailed_error_text(failure) + "\n");
    std::_Exit(1);
}

}  // namespace tarnwick
