#include "program/startup.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/os_error.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "http/asio/asio_adapter.hpp"
#include "http/connection_error.hpp"
#include "platform/process_setup.hpp"
#include "platform/socket_options.hpp"
#include "process/config.hpp"
#include "process/console.hpp"
#include "process/socket_activation.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/worker_balance.hpp"
#include "runtime/worker_count.hpp"
#include "serve/dispatcher.hpp"
#include "serve/standard_http.hpp"

namespace tarnwick {
namespace {

using asio::ip::tcp;
using Protocol = asio::generic::stream_protocol;
using Listener = asio::basic_socket_acceptor<Protocol>;

constexpr std::string_view banner = "Tarnwick version 0.5.1 (2024-12-30)\n";
constexpr int listen_backlog = 1024;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Overrides the number of worker threads (a positive decimal number).
constexpr const char* worker_threads_variable = "TARNWICK_WORKER_THREADS";
// For tests only: shortens the time a client may accept no bytes while the
// server has bytes for it (a positive decimal number of milliseconds).
constexpr const char* send_timeout_variable = "TARNWICK_TEST_SEND_TIMEOUT_MS";
// For tests only: shortens the time a request head, or the PROXY header, may
// take to arrive whole (a positive decimal number of milliseconds).
constexpr const char* head_timeout_variable = "TARNWICK_TEST_HEAD_TIMEOUT_MS";

// Answers waiting to be sent may hold this much memory together at most, and
// no more than a small share of the machine's memory.
constexpr std::size_t page_budget_ceiling = 64 * 1024 * 1024;
constexpr std::size_t page_budget_share = 32;
// Unfinished request heads may hold this much together beyond what every
// connection's receive buffer holds, and no more than a small share of the
// machine's memory: a few dozen heads of the largest size taken, or
// thousands of a few dozen KiB.
constexpr std::size_t head_budget_ceiling = 32 * 1024 * 1024;
constexpr std::size_t head_budget_share = 64;
// Blocks at least this large are mapped on their own and unmapped when freed.
constexpr std::size_t mapped_block_size = 128 * 1024;
// Of the budget's size, this share at most is kept as spare storage for
// listing pages between requests, in blocks of at most a sixteenth: enough
// for the pages that the workers build at once from folders of a few
// thousand entries, and little beside the pages themselves.
constexpr std::size_t spare_page_share = 4;
constexpr std::size_t spare_block_share = 16;

[[noreturn]] void fatal_stop(const std::string& line) {
    console::err(line);
    std::_Exit(2);
}

// An event loop sets up its readiness facility (epoll, its wake-up and timer
// descriptors) on first use; doing it here turns a failure into an error
// while the runtime is built, instead of an exception on a running thread.
void set_up_readiness(asio::io_context& context) { tcp::socket first_use(context); }

// How often the workers' use of their cores is looked at, while any
// connection is open.
constexpr auto balance_interval = std::chrono::milliseconds(100);

/// The task runtime: worker threads that run the connection tasks, and the
/// pool for blocking file work. Each worker thread runs its own event loop
/// and keeps the connections it was given, unless it cannot keep up with
/// them (see runtime/worker_balance.hpp): threads that share one loop wake
/// each other for every event, which costs more than the work of a small
/// request.
class Runtime {
public:
    struct Worker : WorkerState {
        Worker() { set_up_readiness(context); }

        // One thread runs this loop, and its sockets join it on that thread
        // (see hand_over), so the loop locks only for work handed to it from
        // other threads, not around each socket's readiness.
        asio::io_context context{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
        asio::executor_work_guard<asio::io_context::executor_type> guard =
            asio::make_work_guard(context);
        // The balancer's own: the thread's clock and its reading.
        std::optional<clockid_t> cpu_clock;
        std::int64_t cpu_ns = 0;
    };

    explicit Runtime(unsigned threads) : page_pool_(std::make_unique<BlockingPool>(threads)) {
        workers_.reserve(threads);
        group_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            workers_.push_back(std::make_unique<Worker>());
            group_.push_back(workers_.back().get());
        }
        for (auto& worker : workers_) worker->group = group_;
        loads_.resize(threads);
    }

    void start() {
        for (auto& worker : workers_) {
            try {
                threads_.emplace_back([&context = worker->context] { context.run(); });
            } catch (const std::system_error& e) {
                fatal_stop("OS can't spawn worker thread: " + short_error_text(e.code()) + "\n");
            }
            // Without its clock a worker only looks idle: it is never
            // relieved, and given connections by count alone.
            clockid_t clock{};
            if (::pthread_getcpuclockid(threads_.back().native_handle(), &clock) == 0)
                worker->cpu_clock = clock;
        }
    }

    /// Drops every connection task and waits for every thread, blocking
    /// file work included.
    void shut_down() {
        for (auto& worker : workers_) worker->context.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        pool_.reset();
        page_pool_.reset();
    }

    /// The worker for the next connection (see choose_worker). Only the
    /// accept loop calls this, always from the main thread.
    Worker& next_worker() {
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            loads_[i] = {workers_[i]->connections.load(std::memory_order_relaxed),
                         workers_[i]->busy.load(std::memory_order_relaxed)};
        }
        return *workers_[choose_worker(loads_)];
    }

    bool serves_connections() const {
        for (const auto& worker : workers_)
            if (worker->connections.load(std::memory_order_relaxed) > 0) return true;
        return false;
    }

    /// Reads every worker's clock; `elapsed` is the time since the reading
    /// before, or zero for a first one. With an interval, each worker's
    /// share of it is known, and saturated workers are told to hand
    /// connections to idle ones. Only the main thread calls this.
    void balance(std::chrono::steady_clock::duration elapsed) {
        const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            Worker& w = *workers_[i];
            timespec now{};
            std::int64_t ns = w.cpu_ns;
            if (w.cpu_clock && ::clock_gettime(*w.cpu_clock, &now) == 0)
                ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
            const double busy =
                interval > 0 ? static_cast<double>(ns - w.cpu_ns) / static_cast<double>(interval)
                             : 0;
            w.cpu_ns = ns;
            w.busy.store(busy, std::memory_order_relaxed);
            w.order_moves(nullptr, 0);
            loads_[i] = {w.connections.load(std::memory_order_relaxed), busy};
        }
        for (const Move& move : plan_moves(loads_))
            workers_[move.from]->order_moves(workers_[move.to].get(), move.count);
    }

    BlockingPool& pool() { return *pool_; }
    BlockingPool& page_pool() { return *page_pool_; }

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<WorkerState*> group_;  // the same, as the workers see each other
    std::vector<WorkerLoad> loads_;    // the main thread's scratch
    std::vector<std::thread> threads_;
    std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>();
    // Listing pages are built on threads of their own, one per worker. A
    // page is mostly work for the CPU on metadata in memory: more pages at
    // once than there are cores only take turns and crowd each other out of
    // the caches, which measured a tenth slower. A folder whose metadata has
    // to come from a slow disk holds up other pages only, never files.
    std::unique_ptr<BlockingPool> page_pool_;
};

// The value of `variable` as a positive decimal number, or nothing when it is
// not set; any other value stops the program with `complaint`.
std::optional<unsigned> positive_number_from(const char* variable, const std::string& complaint) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) fatal_stop(complaint);
    return n;
}

unsigned worker_count() {
    const std::optional<unsigned> requested = positive_number_from(
        worker_threads_variable,
        std::string(worker_threads_variable) + " must be a positive decimal number of threads\n");
    if (requested) return choose_worker_count(requested, 0, std::nullopt);
    const CpuAllowance allowance = read_cpu_allowance();
    return choose_worker_count(std::nullopt, allowance.affinity_cpus, allowance.quota_cpus);
}

std::chrono::milliseconds send_timeout() {
    if (auto n = positive_number_from(send_timeout_variable,
                                      std::string(send_timeout_variable) +
                                          " must be a positive decimal number of milliseconds\n")) {
        return std::chrono::milliseconds(*n);
    }
    return http::default_send_timeout;
}

std::chrono::milliseconds head_timeout() {
    if (auto n = positive_number_from(head_timeout_variable,
                                      std::string(head_timeout_variable) +
                                          " must be a positive decimal number of milliseconds\n")) {
        return std::chrono::milliseconds(*n);
    }
    return http::default_head_timeout;
}

// `ceiling`, or the machine's memory divided by `share` where that is less.
std::size_t memory_share(std::size_t ceiling, std::size_t share) {
    const std::uint64_t memory = platform::physical_memory();
    if (memory == 0) return ceiling;
    return static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, memory / share));
}

// The dispatcher's side of a connection: the client's address taken at
// accept time, and the report of a connection that ended with an error
// (written once the connection has sent its last byte).
class ClientConnection final : public http::ConnectionHandler {
public:
    /// `socket` is the connection's descriptor, which stays the same while
    /// the connection lives, also when it moves to another event loop.
    ClientConnection(const SocketAddress& client, int socket, const Services& shared, Seat seat)
        : client_(client), socket_(socket), shared_(shared), seat_(std::move(seat)) {}

    http::Reply handle(const http::Request& request) override {
        const std::string ip = client_text(client_);
        return handle_request(request, Client{.ip = ip, .socket = socket_}, shared_);
    }

    void ended(std::optional<http::ConnectionError> error) override {
        if (error) console::err("Failed to serve connection: " + http::describe(*error) + "\n");
    }

    // The proxy's client stands in for the proxy in every line.
    void proxied(const SocketAddress& source) override { client_ = source; }

    asio::io_context* next_loop(http::MovePoint point) override {
        // Every worker state that a seat can reach is a runtime's worker.
        WorkerState* there = seat_.move_if_asked();
        if (there == nullptr && point == http::MovePoint::file_steps)
            there = seat_.move_for_long_file();
        return there ? &static_cast<Runtime::Worker*>(there)->context : nullptr;
    }

    void refused(std::string_view reason) override {
        console::err("Error: Refused a connection from " + client_text(client_) +
                     ": bad PROXY protocol header: " + std::string(reason) + "\n");
    }

private:
    // The address, not its text: a text member moves this object into the
    // next allocation size, which measured 160 bytes more per idle
    // connection; rendering the text per request costs far less than the
    // request's system calls. For the same reason the pool and the rest
    // are one reference.
    SocketAddress client_;
    int socket_;
    const Services& shared_;
    Seat seat_;
};

/// What start-up makes once for all connections.
struct Serving {
    http::ConnectionSettings connections;
    Services handlers;
    bool proxy_protocol = false;  ///< every connection begins with a PROXY header
};

void start_connection(http::StreamSocket socket, SocketAddress client, const Serving& serving,
                      Seat seat) {
    auto handler = std::make_unique<ClientConnection>(client, socket.native_handle(),
                                                      serving.handlers, std::move(seat));
    if (serving.proxy_protocol) {
        http::start_proxied_http_connection(std::move(socket), serving.connections,
                                            std::move(handler));
    } else {
        http::start_http_connection(std::move(socket), serving.connections, std::move(handler));
    }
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
// server reports them and keeps accepting. The accept loop retries an
// interrupted call and a connection that ended in the queue silently,
// before asking this.
bool is_transient_accept_error(const std::error_code& ec, bool& exhausted) {
    exhausted = false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: exhausted = true; return true;
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ECONNRESET:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

// Serves an accepted connection on `worker`. The socket joins the worker's
// event loop on the worker's own thread: only that thread ever touches the
// loop's record of its sockets, which therefore needs no locks.
void hand_over(Runtime::Worker& worker, UniqueFd accepted, const sockaddr_storage& peer,
               const Serving& serving) {
    asio::post(worker.context, [&worker = worker.context, &serving, accepted = std::move(accepted),
                                client = from_sockaddr(reinterpret_cast<const sockaddr*>(&peer)),
                                family = peer.ss_family, seat = Seat(worker)]() mutable {
        http::StreamSocket socket(worker);
        std::error_code ec;
        socket.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), accepted.get(), ec);
        if (ec) {
            console::err("Error: " + detailed_error_text(http::from_asio(ec)) + "\n");
            return;
        }
        accepted.release();
        start_connection(std::move(socket), client, serving, std::move(seat));
    });
}

// Looks at the workers' use of their cores every interval while any
// connection is open, then ends; the accept loop starts it again.
asio::awaitable<void> balance_workers(Runtime& runtime, bool& running) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    runtime.balance({});
    auto last = std::chrono::steady_clock::now();
    while (runtime.serves_connections()) {
        timer.expires_after(balance_interval);
        co_await timer.async_wait(as_result);
        const auto now = std::chrono::steady_clock::now();
        runtime.balance(now - last);
        last = now;
    }
    // Idle from now on, as far as new connections are concerned.
    runtime.balance({});
    running = false;
}

asio::awaitable<std::error_code> accept_loop(Listener& listener, Runtime& runtime,
                                             const Serving& serving) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    bool balancing = false;
    for (;;) {
        auto [wait_ec] = co_await listener.async_wait(Listener::wait_read, as_result);
        if (wait_ec) co_return http::from_asio(wait_ec);
        // Every connection that is waiting, then back to the wait.
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int accepted =
                ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_CLOEXEC);
            if (accepted >= 0) {
                hand_over(runtime.next_worker(), UniqueFd(accepted), peer, serving);
                if (!std::exchange(balancing, true))
                    asio::co_spawn(executor, balance_workers(runtime, balancing), asio::detached);
                continue;
            }
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            // A connection that ended while it waited in the queue is no
            // failure of the server's: the next one is taken.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            const std::error_code ec(e, std::system_category());
            bool exhausted = false;
            if (!is_transient_accept_error(ec, exhausted)) co_return ec;
            console::err("Error: " + detailed_error_text(ec) + "\n");
            if (exhausted) {
                // Let connections close before trying again, instead of spinning.
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(as_result);
            }
        }
    }
}

// Opens, binds and listens; on failure the socket is closed again.
std::error_code bind_and_listen(Listener& listener, const Protocol::endpoint& endpoint,
                                bool reuse_address) {
    std::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (ec) return http::from_asio(ec);
    listener.non_blocking(true, ec);
    if (!ec && reuse_address) ec = platform::set_listener_address_options(listener.native_handle());
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(listen_backlog, ec);
    if (ec) {
        std::error_code ignored;
        listener.close(ignored);
    }
    return http::from_asio(ec);
}

/// The address the listener serves on, or the text of the "Error: " line
/// that says why it could not be opened.
using ListenResult = Result<ListenAddress, std::string>;

ListenResult open_ip_listener(Listener& listener, const SocketAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(address, storage);
    std::error_code ec =
        bind_and_listen(listener, Protocol::endpoint(&storage, length, IPPROTO_TCP), true);
    if (ec) return unexpected(detailed_error_text(ec));
    return ListenAddress(address);
}

// True when a socket file has no listener behind it: a connection to it is
// refused. The attempt does not wait, so a listener with a full backlog
// counts as one.
bool nobody_listens(const sockaddr_storage& storage, socklen_t length) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 &&
           errno == ECONNREFUSED;
}

// The text of a failure to open the Unix socket at `path`: the path, then
// the system's error. socket(2) refuses the family itself only under a
// filter such as systemd's RestrictAddressFamilies=, which the packaged
// service sets; its socket unit is the form that serves a Unix socket there.
std::string unix_listener_error(const std::string& path, const std::error_code& ec) {
    std::string text = path + ": " + detailed_error_text(ec);
    if (ec == std::errc::address_family_not_supported) {
        text +=
            "; the packaged tarnwick.service may not create Unix sockets: use "
            "tarnwick.socket, which opens one and passes it on";
    }
    return text;
}

// The socket file takes the process's umask like any file it creates.
ListenResult open_unix_listener(Listener& listener, const UnixPath& address) {
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(address, storage);
    const Protocol::endpoint endpoint(&storage, length, 0);
    std::error_code ec = bind_and_listen(listener, endpoint, false);
    if (ec == std::errc::address_in_use) {
        // A socket file that nobody listens on is what an earlier run leaves
        // behind, and is replaced; a live socket or any other file stays.
        struct stat st {};
        if (::lstat(address.path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return unexpected(
                address.path +
                " exists and is not a socket, so it is left in place: " + detailed_error_text(ec));
        }
        if (nobody_listens(storage, length)) {
            if (::unlink(address.path.c_str()) != 0 && errno != ENOENT)
                return unexpected(unix_listener_error(address.path, last_os_error()));
            ec = bind_and_listen(listener, endpoint, false);
        }
    }
    if (ec) return unexpected(unix_listener_error(address.path, ec));
    return ListenAddress(address);
}

// Serves on a listening socket that the service manager opened and passed
// on, whatever its address family.
ListenResult adopt_passed_socket(Listener& listener, int fd) {
    int type = 0;
    int accepting = 0;
    int protocol = 0;
    socklen_t size = sizeof(int);
    bool ok = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
    size = sizeof(int);
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0;
    size = sizeof(int);
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    if (!ok) {
        return unexpected("the socket passed by systemd (descriptor " + std::to_string(fd) +
                          "): " + detailed_error_text(last_os_error()));
    }
    auto address =
        listen_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    if (type != SOCK_STREAM || accepting == 0 || !address) {
        return unexpected("the socket passed by systemd (descriptor " + std::to_string(fd) +
                          ") is not a listening TCP or Unix stream socket");
    }
    std::error_code ec;
    listener.assign(Protocol(storage.ss_family, protocol), fd, ec);
    if (!ec) listener.non_blocking(true, ec);
    if (ec) return unexpected(detailed_error_text(http::from_asio(ec)));
    return *address;
}

// The listener: the one socket that systemd passed, if it passed any, else
// one opened on bindAddress, which is then parsed (a malformed one stops the
// program at once).
ListenResult open_listener(Listener& listener, const Config& settings,
                           const Result<int, std::string>& passed) {
    if (!passed) return unexpected(passed.error());
    if (*passed == 1) {
        ListenResult adopted = adopt_passed_socket(listener, first_passed_fd);
        // With both units enabled, the socket unit starts the service with its
        // socket, and the address the settings name is never opened: say so
        // once, since nothing else would.
        if (adopted && settings.bindAddressGiven) {
            console::err("Warning: bindAddress \"" + settings.bindAddress +
                         "\" is not opened; serving on the socket passed by systemd instead\n");
        }
        return adopted;
    }
    if (*passed > 1) {
        return unexpected("systemd passed " + std::to_string(*passed) +
                          " sockets; Tarnwick serves on exactly one");
    }
    auto address = parse_listen_address(settings.bindAddress);
    if (!address) {
        fatal_stop("Failed to parse the listen address \"" + settings.bindAddress +
                   "\": " + address.error() + "\n");
    }
    if (const auto* path = std::get_if<UnixPath>(&*address))
        return open_unix_listener(listener, *path);
    return open_ip_listener(listener, std::get<SocketAddress>(*address));
}

}  // namespace

int run_server() {
    platform::prepare_process(mapped_block_size);
    // Taken before any other thread exists, since it edits the environment.
    const Result<int, std::string> passed = take_passed_sockets();
    unsigned threads = worker_count();
    std::chrono::milliseconds send_limit = send_timeout();
    std::chrono::milliseconds head_limit = head_timeout();
    asio::io_context main_context(1);
    std::optional<Runtime> runtime;
    try {
        set_up_readiness(main_context);
        runtime.emplace(threads);
    } catch (const std::system_error& e) {
        fatal_stop("Failed building the Runtime: " +
                   detailed_error_text(http::from_asio(e.code())) + "\n");
    }
    runtime->start();

    console::out(banner);
    const Config& settings = config();
    const std::optional<StandardHttp> standard = set_up_standard_http(settings);

    // These outlive every connection: the runtime is shut down before they end.
    MemoryBudget page_budget(memory_share(page_budget_ceiling, page_budget_share));
    http::HeadBudget head_budget(memory_share(head_budget_ceiling, head_budget_share));
    SpareStorage page_storage(page_budget.limit() / spare_page_share,
                              page_budget.limit() / spare_block_share);
    FileSystems file_systems;
    const ServedFolder served(settings.basePath);
    Serving serving{{runtime->pool(), send_limit, head_limit, &head_budget},
                    {runtime->pool(), page_budget, runtime->page_pool(), page_storage, file_systems,
                     served, standard ? &*standard : nullptr},
                    settings.proxyProtocol};

    Listener listener(main_context);
    ListenResult listening = open_listener(listener, settings, passed);
    std::string failure;
    if (listening) {
        serving.connections.reports_input_queue = http::prepare_listener(listener.native_handle());
        console::out("Listening on " + listen_text(*listening) + "\n");
        console::out("Serving files from: " + settings.basePath + "\n");
        std::error_code accept_failure;
        asio::co_spawn(main_context, accept_loop(listener, *runtime, serving),
                       [&accept_failure, &main_context](std::exception_ptr e, std::error_code ec) {
                           accept_failure = e ? std::make_error_code(std::errc::io_error) : ec;
                           // The balancer would keep the loop going.
                           main_context.stop();
                       });
        main_context.run();
        std::error_code ignored;
        listener.close(ignored);
        failure = detailed_error_text(accept_failure);
    } else {
        failure = listening.error();
    }

    runtime->shut_down();
    console::err("Error: " + failure + "\n");
    std::_Exit(1);
}

}  // namespace tarnwick
