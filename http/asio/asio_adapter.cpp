#include "http/asio/asio_adapter.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/direct_call.hpp"
#include "base/os_error.hpp"
#include "base/proxy_header.hpp"
#include "base/unique_fd.hpp"
#include "http/asio/file_steps.hpp"
#include "http/asio/head_deadline.hpp"
#include "http/asio/quiet_wait.hpp"
#include "http/connection.hpp"
#include "http/date.hpp"
#include "runtime/run_blocking.hpp"

namespace tarnwick::http {
namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Whether `ec` says that the socket had nothing for the call. Most calls
// succeed, and a success is known without building the error to compare.
bool would_block(const std::error_code& ec) { return ec && ec == asio::error::would_block; }

void report_read(Connection& conn, std::error_code ec, std::size_t n) {
    if (!ec) {
        if (n == 0) {
            conn.on_eof();
        } else {
            conn.on_read(n);
        }
    } else if (ec == asio::error::eof) {
        conn.on_eof();
    } else {
        conn.on_read_error(from_asio(ec));
    }
}

/// What a read that does not wait found.
struct Received {
    std::size_t bytes = 0;
    std::error_code error;  ///< in Asio's category, as its reads report
    /// The kernel said that nothing followed the bytes read: no more input
    /// and no end of it. Only a TCP socket that was asked to say so does.
    bool nothing_behind = false;
};

// One recvmsg(2) that does not wait. On a TCP connection that reports its
// input queue (`ask_queue`), it also tells whether a read right after it
// would find nothing; a look for a client that went away can then be
// skipped, because a closed side counts as something to read. Other reads
// take no control messages: descriptors that a client attaches to its bytes
// on a Unix socket (SCM_RIGHTS) are then dropped by the kernel unopened,
// instead of being opened into this process for it.
Received receive_now(StreamSocket& socket, std::span<char> space, bool ask_queue) {
    Received r;
    iovec iov{space.data(), space.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (ask_queue) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
        n = direct::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.error = std::error_code(errno, asio::error::get_system_category());
        return r;
    }
    r.bytes = static_cast<std::size_t>(n);
    if (n == 0) {
        r.error = asio::error::eof;
        return r;
    }
    if (!ask_queue) return r;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
            int queued = 0;
            std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
            r.nothing_behind = queued == 0;
        }
    }
    return r;
}

/// What one run of sendfile(2) achieved.
struct FileSent {
    std::uint64_t bytes = 0;
    bool end_of_file = false;  ///< the file ended before `want` bytes
    bool would_block = false;  ///< the socket is full
    std::error_code socket_error;
    std::error_code file_error;
};

// Copies up to `want` bytes from the file's current position to the socket
// (which does not block), until the socket is full. Runs on the blocking pool
// because reading the file may wait for the disk.
FileSent send_from_file(int sock, int file, std::uint64_t want) {
    FileSent r;
    while (r.bytes < want) {
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(want - r.bytes, 1u << 30));
        ssize_t n = ::sendfile(sock, file, nullptr, count);
        if (n > 0) {
            r.bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            r.end_of_file = true;
            break;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            r.would_block = true;
            break;
        }
        switch (e) {
            case EPIPE:
            case ECONNRESET:
            case ENOTCONN:
            case ECONNABORTED:
            case ETIMEDOUT:
            case EHOSTUNREACH:
            case ENETUNREACH:
            case ENETDOWN: r.socket_error = std::error_code(e, std::system_category()); break;
            default: r.file_error = std::error_code(e, std::system_category()); break;
        }
        break;
    }
    return r;
}

// The connection's pending output as an Asio buffer sequence, read in place
// when the write is performed; it costs the coroutine frame two words.
class OutputSequence {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = asio::const_buffer;
        using difference_type = std::ptrdiff_t;
        using pointer = const asio::const_buffer*;
        using reference = asio::const_buffer;

        iterator() = default;
        iterator(const Connection* conn, std::size_t i) : conn_(conn), i_(i) {}
        asio::const_buffer operator*() const {
            OutputBuffer b = conn_->output_at(i_);
            return {b.data, b.size};
        }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const iterator& other) const { return i_ == other.i_; }

    private:
        const Connection* conn_ = nullptr;
        std::size_t i_ = 0;
    };

    explicit OutputSequence(const Connection& conn) : conn_(&conn) {}
    iterator begin() const { return {conn_, 0}; }
    iterator end() const { return {conn_, std::min<std::size_t>(conn_->output_count(), 64)}; }

private:
    const Connection* conn_;
};

// Writes what the socket takes of the pending output. Most answers are one
// buffer, which goes out with send(2): the kernel takes it more cheaply than
// a gathered sendmsg(2) of the same bytes.
std::size_t send_output(StreamSocket& socket, const Connection& conn, int flags,
                        std::error_code& ec) {
    if (conn.output_count() == 1) {
        const OutputBuffer only = conn.output_at(0);
        ec = {};
        if (only.size == 0) return 0;
        ssize_t n;
        do {
            n = direct::send(socket.native_handle(), only.data, only.size, flags | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ec = std::error_code(errno, asio::error::get_system_category());
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    return socket.send(OutputSequence(conn), flags, ec);
}

}  // namespace

namespace {

/// Where a run of exchanges stopped: everything that could be done without
/// waiting has been done.
struct Pause {
    enum class Kind : std::uint8_t {
        idle,           ///< waiting for the next request; the connection goes on
        done,           ///< the connection has ended with its result()
        shut_down,      ///< the same, after the sending direction was shut down
        read,           ///< part of a request is in: wait for the rest
        reply,          ///< the handler's answer has to be waited for
        body_chunk,     ///< the body's next chunk is read on the pool
        send_file,      ///< the file's next bytes are sent from the pool
        file_writable,  ///< the socket filled up while the file was sent
        writable,       ///< the socket filled up while output was written
        turn,           ///< between steps of a file: the loop's other connections go first
    };
    Kind kind = Kind::done;
    asio::awaitable<Response> reply{};  ///< for Kind::reply
};

/// One run of exchanges over a connection.
struct Run {
    StreamSocket& socket;
    const ConnectionSettings& settings;
    ConnectionHandler& handler;
    Connection& conn;
    /// Where the file body being sent stands, kept by the connection from
    /// one turn to the next and set afresh by each body's first step: the
    /// end of the bytes that the latest look found in the page cache, and
    /// the socket's segment when the latest step ended on one of its
    /// boundaries and went out whole (else 0), so that the socket holds no
    /// partial segment.
    std::uint64_t& looked_until;
    std::uint32_t& aligned_segment;
    /// The latest read found nothing behind its bytes, and nothing has
    /// waited since: a look at the socket now would find nothing either.
    bool nothing_behind = false;
    /// The latest read found nothing left to read, however long ago.
    bool drained = false;
    /// A request head was taken since this was last cleared.
    bool head_taken = false;
};

// A read that does not wait, as part of a run.
Received receive(Run& r, std::span<char> space) {
    Received got = receive_now(r.socket, space, r.settings.reports_input_queue);
    r.drained = got.nothing_behind || would_block(got.error);
    return got;
}

void take_chunk(Connection& conn, std::optional<BodyStream::Chunk> chunk) {
    if (!chunk) {
        conn.on_body_error(background_task_failed());
    } else if (chunk->error) {
        conn.on_body_error(chunk->error);
    } else {
        conn.on_body_chunk(std::move(chunk->data));
    }
}

// Reports a run of sendfile(2); true when the socket is full and the rest of
// the file has to wait until it can take more.
bool take_file_sent(Connection& conn, const std::optional<FileSent>& sent) {
    if (!sent) {
        conn.on_body_error(background_task_failed());
        return false;
    }
    conn.on_file_sent(sent->bytes);
    if (sent->end_of_file) {
        conn.on_body_chunk({});  // the file is shorter than announced
    } else if (sent->file_error) {
        conn.on_body_error(sent->file_error);
    } else if (sent->socket_error) {
        conn.on_write_error(sent->socket_error);
    } else if (sent->would_block) {
        return true;
    }
    return false;
}

// A read that does not wait: it shows whether the client went away while its
// response is being produced or sent.
void probe_now(Run& r) {
    if (!r.conn.may_probe_read()) return;
    char bytes[256];
    Received got = receive(r, bytes);
    if (!got.error) {
        r.conn.on_probe_read(std::string_view(bytes, got.bytes));
    } else {
        report_read(r.conn, got.error, got.bytes);
    }
}

// A look at the socket for a client that went away, unless the latest read
// has just shown that there is nothing to see.
void probe(Run& r) {
    if (!r.nothing_behind) probe_now(r);
}

// A response that may have been produced while the client went away: it is
// taken only when a look at the socket finds the connection still going.
void take_unless_gone(Run& r, Response&& response) {
    probe(r);
    if (!r.conn.ended()) r.conn.take_response(std::move(response));
}

void take_writable(Connection& conn, std::error_code wait_ec) {
    refresh_date();
    if (wait_ec) conn.on_write_error(from_asio(wait_ec));
}

// The bytes written to the socket that the peer has not acknowledged yet;
// -1 when unknown.
int unacknowledged_bytes(StreamSocket& socket) {
    int n = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) return -1;
    return n;
}

// The socket's segment, or 0 where it does not say (not TCP).
std::uint32_t segment_of(StreamSocket& socket) {
    int segment = 0;
    socklen_t size = sizeof segment;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, &size) != 0 ||
        segment <= 0)
        return 0;
    return static_cast<std::uint32_t>(segment);
}

// Where a step of a file that is not the body's last stops: on a boundary
// of the socket's segments. After a step that ended on one and went out
// whole, the socket holds no partial segment and its segment is known:
// most steps ask the socket nothing. `aligned_segment` is then set for the
// step returned, as though it will go out whole.
std::uint64_t whole_segments_step(StreamSocket& socket, std::uint32_t& aligned_segment,
                                  std::uint64_t step) {
    std::uint64_t segment = aligned_segment;
    std::uint64_t held = 0;
    if (segment == 0) {
        segment = segment_of(socket);
        if (segment == 0) return step;
        int unsent = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0)
            held = static_cast<std::uint64_t>(unsent);
    }
    const std::uint64_t shortened = step_to_segment_end(step, segment, held);
    aligned_segment = (held + shortened) % segment == 0 ? static_cast<std::uint32_t>(segment) : 0;
    return shortened;
}

// Waits until the full socket takes more bytes. When the time limit passes
// without that, the peer may still be taking bytes, only too few to make
// room for a write: the connection then goes on waiting as long as the
// count of bytes it has not acknowledged keeps falling. A peer that accepts
// nothing for a whole limit ends the connection with a timed-out write.
asio::awaitable<std::error_code> wait_writable(StreamSocket& socket,
                                               std::chrono::milliseconds limit) {
    asio::steady_timer timer(socket.get_executor());
    int unacknowledged = unacknowledged_bytes(socket);
    for (;;) {
        timer.expires_after(limit);
        auto [order, wait_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                [&socket](auto token) {
                    return socket.async_wait(asio::socket_base::wait_write, token);
                },
                [&timer](auto token) { return timer.async_wait(token); })
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        if (order[0] == 0) co_return wait_ec;
        int now = unacknowledged_bytes(socket);
        if (now < 0 || unacknowledged < 0 || now >= unacknowledged)
            co_return std::error_code(ETIMEDOUT, std::system_category());
        unacknowledged = now;
    }
}

// Takes the connection as far as it goes without waiting. Most requests are
// answered from memory or the page cache, so a whole exchange usually ends
// here without a coroutine ever being started.
Pause advance(Run& r, bool& woken) {
    Connection& conn = r.conn;
    // The date shows whole seconds: once per wake-up serves every head that
    // the connection writes on its own, and a handler's answer, which may
    // have taken a while, gets it afresh.
    refresh_date();
    for (;;) {
        switch (conn.next()) {
            case Connection::Next::read: {
                if (!conn.idle()) return {Pause::Kind::read};
                // After an exchange the client is rarely that quick with its
                // next request, so the connection waits at once: a read here
                // would mostly find nothing, and the wait itself reports
                // bytes that are already there.
                if (!std::exchange(woken, false)) return {Pause::Kind::idle};
                Received got = receive(r, conn.read_space());
                if (would_block(got.error)) return {Pause::Kind::idle};
                r.nothing_behind = got.nothing_behind;
                report_read(conn, got.error, got.bytes);
                break;
            }
            case Connection::Next::drain: {
                Received got = receive(r, conn.read_space());
                r.nothing_behind = got.nothing_behind;
                report_read(conn, got.error, got.bytes);
                break;
            }
            case Connection::Next::handle: {
                r.head_taken = true;
                Reply reply = r.handler.handle(conn.request());
                refresh_date();
                if (auto* ready = std::get_if<Response>(&reply)) {
                    // A streamed body comes from a file, and opening one may
                    // have to wait for a disk. A client that has gone by
                    // then gets nothing; so that this does not depend on
                    // whether the file happened to be cached, the ready
                    // answer looks for the client's end just as the waiting
                    // one does.
                    if (ready->from_file ||
                        std::holds_alternative<std::unique_ptr<BodyStream>>(ready->body)) {
                        take_unless_gone(r, std::move(*ready));
                    } else {
                        conn.take_response(std::move(*ready));
                    }
                    break;
                }
                return {Pause::Kind::reply, std::move(std::get<1>(reply))};
            }
            case Connection::Next::body_chunk: {
                std::optional<BodyStream::Chunk> chunk = conn.body_stream().take_ready();
                if (!chunk) return {Pause::Kind::body_chunk};
                take_chunk(conn, std::move(chunk));
                probe(r);
                break;
            }
            case Connection::Next::send_file: {
                // The next bytes are sent here when none of them has to come
                // from a disk; the hand-off to the pool and back would cost
                // more than the copy.
                const bool first = conn.file_sent() == 0;
                if (first) r.looked_until = 0;
                // Each look (a body's first step among them) also asks the
                // socket afresh where its segments end.
                const bool look = conn.file_sent() + file_step > r.looked_until;
                if (look) r.aligned_segment = 0;
                std::uint64_t step = std::min(conn.file_remaining(), file_step);
                if (step < conn.file_remaining())
                    step = whole_segments_step(r.socket, r.aligned_segment, step);
                if (look) {
                    const std::uint64_t span =
                        std::min(conn.file_remaining(), std::max(step, file_look));
                    if (!conn.body_stream().file_bytes_cached(conn.file_sent(), span)) {
                        r.aligned_segment = 0;  // the pool sends what the socket takes
                        return {Pause::Kind::send_file};
                    }
                    r.looked_until = conn.file_sent() + span;
                }
                FileSent sent = send_from_file(r.socket.native_handle(),
                                               conn.body_stream().file_descriptor(), step);
                if (sent.bytes != step) r.aligned_segment = 0;
                if (take_file_sent(conn, sent)) return {Pause::Kind::file_writable};
                if (look) probe_now(r);
                if (!conn.ended() && conn.file_remaining() > 0) return {Pause::Kind::turn};
                break;
            }
            case Connection::Next::write: {
                // A head that the file's bytes follow waits for them in the
                // kernel, so both leave in the same segments.
                auto flags = conn.file_follows() ? MSG_MORE : 0;
                // Most writes fit the socket's buffer at once; only a full
                // buffer costs a wait and a trip through the event loop.
                std::error_code write_ec;
                std::size_t n = send_output(r.socket, conn, flags, write_ec);
                if (would_block(write_ec)) return {Pause::Kind::writable};
                // What the read saw is getting old.
                r.nothing_behind = false;
                if (write_ec) {
                    conn.on_write_error(from_asio(write_ec));
                } else {
                    conn.on_written(n);
                }
                break;
            }
            case Connection::Next::close: {
                std::error_code shutdown_ec;
                r.socket.shutdown(asio::socket_base::shutdown_send, shutdown_ec);
                if (!shutdown_ec) return {Pause::Kind::shut_down};
                conn.on_shutdown_error(from_asio(shutdown_ec));
                return {Pause::Kind::done};
            }
            case Connection::Next::end: return {Pause::Kind::done};
        }
    }
}

// Keeps the deadline of the head that the connection waits for, if it waits
// for one: a head's time runs from its request line's first byte until it
// is complete, however many reads it takes. At any other pause it stops, so
// that it never cuts off another wait.
void follow_head(Run& r, HeadDeadline& deadline, Pause::Kind kind) {
    const bool new_head = std::exchange(r.head_taken, false);
    if (kind != Pause::Kind::read || new_head) deadline.stop();
    if (kind == Pause::Kind::read && !deadline.running() && !deadline.passed() &&
        r.conn.head_begun())
        deadline.start(r.socket, r.settings.head_timeout);
}

// Goes on from a pause that needs waiting, until the connection ends or
// waits for its next request.
asio::awaitable<Pause::Kind> serve_after(Run r, Pause pause) {
    Connection& conn = r.conn;
    bool woken = false;
    r.nothing_behind = false;  // every pause waits
    HeadDeadline head;
    for (;;) {
        follow_head(r, head, pause.kind);
        switch (pause.kind) {
            case Pause::Kind::idle:
            case Pause::Kind::done:
            case Pause::Kind::shut_down:
            case Pause::Kind::turn: co_return pause.kind;
            case Pause::Kind::read: {
                if (head.passed()) {
                    conn.on_head_timeout();
                    break;
                }
                auto space = conn.read_space();
                auto [read_ec, n] = co_await r.socket.async_read_some(
                    asio::buffer(space.data(), space.size()), as_result);
                // A read that the deadline cut off found nothing; one that
                // ended before it did counts, and the head goes on or not
                // by what it brought.
                if (!(head.passed() && read_ec == asio::error::operation_aborted))
                    report_read(conn, read_ec, n);
                break;
            }
            case Pause::Kind::reply: {
                Response response = co_await std::move(pause.reply);
                refresh_date();
                take_unless_gone(r, std::move(response));
                break;
            }
            case Pause::Kind::body_chunk: {
                BodyStream* stream = &conn.body_stream();
                auto chunk =
                    co_await run_blocking(r.settings.pool, [stream] { return stream->read(); });
                refresh_date();
                take_chunk(conn, std::move(chunk));
                probe_now(r);
                break;
            }
            case Pause::Kind::send_file: {
                int file = conn.body_stream().file_descriptor();
                int sock = r.socket.native_handle();
                std::uint64_t want = conn.file_remaining();
                auto sent = co_await run_blocking(r.settings.pool, [file, sock, want] {
                    return send_from_file(sock, file, want);
                });
                refresh_date();
                if (take_file_sent(conn, sent)) {
                    pause.kind = Pause::Kind::file_writable;
                    continue;
                }
                probe_now(r);
                break;
            }
            case Pause::Kind::file_writable: {
                std::error_code wait_ec = co_await wait_writable(r.socket, r.settings.send_timeout);
                take_writable(conn, wait_ec);
                probe_now(r);
                break;
            }
            case Pause::Kind::writable: {
                std::error_code wait_ec = co_await wait_writable(r.socket, r.settings.send_timeout);
                take_writable(conn, wait_ec);
                break;
            }
        }
        pause = advance(r, woken);
    }
}

}  // namespace

std::error_code from_asio(std::error_code ec) {
    if (ec.category() == asio::error::get_system_category())
        return {ec.value(), std::system_category()};
    return ec;
}

namespace {

/// The state of finished runs, kept by each event loop for its next runs.
/// An idle connection holds no run state, so every run would otherwise
/// allocate its receive buffer, parser and output afresh, which costs more
/// than the rest of a small request's work outside the kernel. Only the
/// loop's own thread touches it. It also knows whether the loop's idle
/// connections may wait quietly, which is the same for all of them.
class SpareRuns : public asio::execution_context::service {
public:
    using key_type = SpareRuns;
    // Asio finds a service by the address of its key's `id`, which its
    // service concept declares as a mutable static.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline asio::execution_context::id id;

    explicit SpareRuns(asio::execution_context& context)
        : service(context), quiet_reactor_(QuietReadableWait::reactor_for_quiet_waits(context)) {}

    static SpareRuns& of(StreamSocket& socket) {
        return asio::use_service<SpareRuns>(
            asio::query(socket.get_executor(), asio::execution::context));
    }

    std::unique_ptr<Connection> take(Version peer_version, HeadBudget* head_budget) {
        if (spare_.empty()) return std::make_unique<Connection>(peer_version, head_budget);
        std::unique_ptr<Connection> conn = std::move(spare_.back());
        spare_.pop_back();
        conn->renew(peer_version, head_budget);
        return conn;
    }

    /// Keeps `conn` if its run paused idle: between exchanges it holds
    /// nothing of them (no body, no descriptor), only buffers. One whose
    /// receive buffer grew for a large head goes at once, and gives its
    /// share of the budget of heads back with it.
    void give(std::unique_ptr<Connection> conn) {
        if (conn->idle() && !conn->receive_buffer_grown() && spare_.size() < max_spare)
            spare_.push_back(std::move(conn));
    }

    /// The loop's reactor if its sockets may wait quietly; else null.
    asio::detail::reactor* quiet_reactor() const { return quiet_reactor_; }

private:
    void shutdown() override { spare_.clear(); }

    // Runs that overlap on one loop are those waiting for a disk or a page;
    // a few spares cover the common case without holding much.
    static constexpr std::size_t max_spare = 4;
    std::vector<std::unique_ptr<Connection>> spare_;
    asio::detail::reactor* quiet_reactor_;
};

void on_readable(void* context, QuietReadableWait::Outcome outcome);

/// A connection between its runs of exchanges: no buffer, no coroutine, only
/// what the next run needs.
struct ConnectionTask {
    StreamSocket socket;
    const ConnectionSettings& settings;
    std::unique_ptr<ConnectionHandler> handler;
    SpareRuns& spares;
    Version peer_version = Version::http11;
    // Run::aligned_segment and Run::looked_until between turns.
    std::uint32_t aligned_segment = 0;
    std::uint64_t looked_until = 0;
    QuietReadableWait readable{&on_readable};
};

void wait_for_request(std::unique_ptr<ConnectionTask> task, bool drained);
void go_on(std::unique_ptr<ConnectionTask> task, std::unique_ptr<Connection> conn, bool woken);
void move_connection(std::unique_ptr<ConnectionTask> task, asio::io_context& loop,
                     std::unique_ptr<Connection> conn = nullptr);
std::unique_ptr<ConnectionTask> make_task(StreamSocket socket, const ConnectionSettings& settings,
                                          std::unique_ptr<ConnectionHandler> handler);

void end_connection(ConnectionTask& task, std::optional<ConnectionError> error) {
    std::error_code ignored;
    task.socket.close(ignored);
    task.handler->ended(std::move(error));
}

// Closing a socket while bytes from the client are still unread (the rest of
// a body that was not read, requests sent behind the last one) makes the
// kernel answer with a reset, and a reset can destroy the answer before the
// client has read it (RFC 9112 section 9.6). So once the last response is
// out and the sending direction shut down, what still arrives is read and
// dropped until the client closes its side, for at most this long and this
// much; then the socket is closed. Nothing is sent meanwhile.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;

/// A connection whose exchanges are over, waiting for its client to stop
/// sending. It holds no thread: it waits on the event loop for bytes or for
/// its timer, whichever comes first.
class Lingering : public std::enable_shared_from_this<Lingering> {
public:
    explicit Lingering(std::unique_ptr<ConnectionTask> task)
        : task_(std::move(task)),
          // The timer and the socket could complete on two threads of one
          // loop; the strand keeps their handlers apart.
          strand_(asio::make_strand(task_->socket.get_executor())),
          timer_(strand_, linger_time) {}

    void start() {
        timer_.async_wait([self = shared_from_this()](std::error_code) { self->finish(); });
        wait();
    }

private:
    void wait() {
        task_->socket.async_wait(
            asio::socket_base::wait_read,
            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                if (ec) {
                    self->finish();
                } else {
                    self->discard();
                }
            }));
    }

    void discard() {
        if (finished_) return;
        for (;;) {
            char bytes[8192];
            std::error_code ec;
            const std::size_t n = task_->socket.read_some(asio::buffer(bytes), ec);
            if (ec == asio::error::would_block) {
                wait();
                return;
            }
            // The client closed its side (or reset it), or sent more than
            // an answer is worth waiting for.
            discarded_ += n;
            if (ec || n == 0 || discarded_ >= linger_bytes) {
                finish();
                return;
            }
        }
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        std::error_code ignored;
        task_->socket.close(ignored);
    }

    std::unique_ptr<ConnectionTask> task_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::size_t discarded_ = 0;
    bool finished_ = false;
};

// A run ended, paused for its next request or paused between two steps of
// a file. The state of an idle connection is only the version of its latest
// request, so the run's connection state goes back to the loop's spares (or
// is freed) while it waits. `drained`: a read in the loop's current turn
// found nothing left.
void after_run(std::unique_ptr<ConnectionTask> task, Pause::Kind kind,
               std::unique_ptr<Connection> conn, bool drained) {
    if (kind == Pause::Kind::turn) {
        // A long file is where a busy loop spends its time, so it may go on
        // in another loop between two steps as an idle connection may.
        if (asio::io_context* loop = task->handler->next_loop(MovePoint::file_steps)) {
            move_connection(std::move(task), *loop, std::move(conn));
        } else {
            auto executor = task->socket.get_executor();
            asio::post(executor, [task = std::move(task), conn = std::move(conn)]() mutable {
                go_on(std::move(task), std::move(conn), false);
            });
        }
        return;
    }
    SpareRuns& spares = task->spares;
    if (kind == Pause::Kind::idle) {
        task->peer_version = conn->peer_version();
        if (asio::io_context* loop = task->handler->next_loop(MovePoint::idle)) {
            move_connection(std::move(task), *loop);
        } else {
            wait_for_request(std::move(task), drained);
        }
    } else if (kind == Pause::Kind::shut_down) {
        // Everything has been sent, so the connection's outcome is known
        // now; the socket closes once the client is done sending.
        task->handler->ended(conn->result());
        std::make_shared<Lingering>(std::move(task))->start();
    } else {
        end_connection(*task, conn->result());
    }
    spares.give(std::move(conn));
}

// `first_bytes` came in before the run, with a PROXY header: they are the
// start of the first request.
void run_exchanges(std::unique_ptr<ConnectionTask> task, std::string_view first_bytes = {}) {
    ConnectionTask& t = *task;
    // On the heap, since a run that has to wait hands it to a coroutine, and
    // requests point into it.
    std::unique_ptr<Connection> conn = t.spares.take(t.peer_version, t.settings.head_budget);
    while (!first_bytes.empty()) {
        auto space = conn->read_space();
        std::size_t n = std::min(space.size(), first_bytes.size());
        std::memcpy(space.data(), first_bytes.data(), n);
        conn->on_read(n);
        first_bytes.remove_prefix(n);
    }
    // The run starts because the socket became readable.
    go_on(std::move(task), std::move(conn), true);
}

// Takes a run as far as it goes, from its start or from a turn.
void go_on(std::unique_ptr<ConnectionTask> task, std::unique_ptr<Connection> conn, bool woken) {
    ConnectionTask& t = *task;
    Run run{t.socket, t.settings, *t.handler, *conn, t.looked_until, t.aligned_segment};
    Pause pause;
    try {
        pause = advance(run, woken);
    } catch (...) {
        // As a failure inside a coroutine would: the connection ends without
        // a result, and the other connections of the thread go on.
        end_connection(*task, std::nullopt);
        return;
    }
    if (pause.kind == Pause::Kind::idle || pause.kind == Pause::Kind::done ||
        pause.kind == Pause::Kind::shut_down || pause.kind == Pause::Kind::turn) {
        // The whole run, or its part up to a turn, happened in this turn of
        // the loop.
        after_run(std::move(task), pause.kind, std::move(conn), run.drained);
        return;
    }
    asio::co_spawn(t.socket.get_executor(), serve_after(run, std::move(pause)),
                   [task = std::move(task), conn = std::move(conn)](std::exception_ptr failure,
                                                                    Pause::Kind kind) mutable {
                       if (failure) {
                           end_connection(*task, std::nullopt);
                           return;
                       }
                       // The run waited: the loop has looked for events
                       // since its latest read.
                       after_run(std::move(task), kind, std::move(conn), false);
                   });
}

// Waits until bytes (or the end of the stream, or an error) arrive; the next
// run of exchanges reads them. Most waits follow a read in the same turn of
// the loop that emptied the socket, and those begin without a system call.
void wait_for_request(std::unique_ptr<ConnectionTask> task, bool drained) {
    ConnectionTask& t = *task;
    if (drained) {
        if (asio::detail::reactor* reactor = t.spares.quiet_reactor()) {
            t.readable.start(t.socket, *reactor, task.release());
            return;
        }
    }
    t.socket.async_wait(
        asio::socket_base::wait_read,
        [task = std::move(task)](std::error_code) mutable { run_exchanges(std::move(task)); });
}

// A connection goes on in another event loop: its socket leaves this loop's
// reactor here and joins the other's on that loop's own thread. An idle
// connection's next run starts there as a new connection's first run does,
// with a read; a run that paused between two steps of a file goes on with
// the next step.
void move_connection(std::unique_ptr<ConnectionTask> task, asio::io_context& loop,
                     std::unique_ptr<Connection> conn) {
    int family = 0;
    int protocol = 0;
    socklen_t size = sizeof family;
    const int here = task->socket.native_handle();
    bool known = ::getsockopt(here, SOL_SOCKET, SO_DOMAIN, &family, &size) == 0;
    size = sizeof protocol;
    known = known && ::getsockopt(here, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0;
    if (!known) {
        // It can still be served where it is.
        if (conn) {
            go_on(std::move(task), std::move(conn), false);
        } else {
            wait_for_request(std::move(task), false);
        }
        return;
    }
    std::error_code ec;
    const int fd = task->socket.release(ec);
    if (ec) {
        end_connection(*task, ConnectionError{.kind = ErrorKind::io, .os_error = from_asio(ec)});
        return;
    }
    // A connection in the middle of a response brings its state along,
    // which only one thread at a time touches.
    asio::post(loop, [&loop, owned = UniqueFd(fd), family, protocol, &settings = task->settings,
                      handler = std::move(task->handler), version = task->peer_version,
                      conn = std::move(conn)]() mutable {
        StreamSocket socket(loop);
        std::error_code assign_ec;
        socket.assign(asio::generic::stream_protocol(family, protocol), owned.get(), assign_ec);
        if (assign_ec) {
            owned.reset();
            handler->ended(
                ConnectionError{.kind = ErrorKind::io, .os_error = from_asio(assign_ec)});
            return;
        }
        owned.release();
        auto moved = make_task(std::move(socket), settings, std::move(handler));
        moved->peer_version = version;
        if (conn) {
            go_on(std::move(moved), std::move(conn), false);
        } else {
            run_exchanges(std::move(moved));
        }
    });
}

void on_readable(void* context, QuietReadableWait::Outcome outcome) {
    std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(context));
    // A failed wait leaves it to the run's read to find out why.
    if (outcome != QuietReadableWait::Outcome::abandoned) run_exchanges(std::move(task));
}

void refuse_connection(ConnectionTask& task, std::string_view reason) {
    std::error_code ignored;
    task.socket.close(ignored);
    task.handler->refused(reason);
}

// "60 seconds", "1 second", "250 milliseconds".
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
    const auto seconds = ms / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Reads until the PROXY header is complete, then serves the connection with
// the bytes that came after it. A header is short and arrives in one piece
// from a proxy on the same host, so this costs one read in practice, which
// does not wait. The header has the time of a head from the connection's
// start: a proxy sends it at once, so a connection without it is no proxy's.
// Its deadline is kept only once a read has left it unfinished.
asio::awaitable<void> read_proxy_header(std::unique_ptr<ConnectionTask> task) {
    const auto due = std::chrono::steady_clock::now() + task->settings.head_timeout;
    auto buffer = std::make_unique<char[]>(max_proxy_header_size);
    std::size_t received = 0;
    HeadDeadline deadline;
    for (bool first = true;; first = false) {
        const auto space = asio::buffer(buffer.get() + received, max_proxy_header_size - received);
        std::error_code read_ec;
        std::size_t n = 0;
        if (first) {
            n = task->socket.read_some(space, read_ec);
        } else {
            std::tie(read_ec, n) = co_await task->socket.async_read_some(space, as_result);
        }
        if (deadline.passed() && read_ec == asio::error::operation_aborted) break;
        if (would_block(read_ec)) {
            deadline.start(task->socket, due);
            continue;
        }
        if (read_ec && read_ec != asio::error::eof) {
            refuse_connection(
                *task, "reading the header failed: " + detailed_error_text(from_asio(read_ec)));
            co_return;
        }
        if (read_ec || n == 0) {
            // Closed without a byte, as a probe of the port does: no header
            // was begun, so nothing was refused.
            if (received == 0) {
                end_connection(*task, std::nullopt);
            } else {
                refuse_connection(*task, "the connection ended inside the header");
            }
            co_return;
        }
        received += n;
        ProxyHeaderParse parsed = parse_proxy_header(std::string_view(buffer.get(), received));
        switch (parsed.status) {
            case ProxyHeaderParse::Status::need_more:
                if (deadline.passed()) break;
                if (!deadline.running()) deadline.start(task->socket, due);
                continue;
            case ProxyHeaderParse::Status::invalid:
                refuse_connection(*task, describe(parsed.error));
                co_return;
            case ProxyHeaderParse::Status::complete:
                // The request head that follows has a time of its own.
                deadline.stop();
                if (parsed.header.source) task->handler->proxied(*parsed.header.source);
                run_exchanges(std::move(task), std::string_view(buffer.get() + parsed.header.length,
                                                                received - parsed.header.length));
                co_return;
        }
        break;  // the time ran out
    }
    refuse_connection(*task, "the header did not arrive whole within " +
                                 duration_text(task->settings.head_timeout));
}

}  // namespace

namespace {

std::unique_ptr<ConnectionTask> make_task(StreamSocket socket, const ConnectionSettings& settings,
                                          std::unique_ptr<ConnectionHandler> handler) {
    std::error_code ec;
    // Reads that must not wait (probes, drains, the first read of a run)
    // rely on this.
    socket.non_blocking(true, ec);
    SpareRuns& spares = SpareRuns::of(socket);
    // An aggregate: clang 14 cannot initialise one with the parentheses that
    // make_unique uses.
    // NOLINTNEXTLINE(modernize-make-unique)
    return std::unique_ptr<ConnectionTask>(
        new ConnectionTask{std::move(socket), settings, std::move(handler), spares});
}

}  // namespace

bool prepare_listener(int listener) {
    // Accepted connections inherit it. A listener of another kind (a Unix
    // socket) refuses it; its connections then look for themselves.
    int on = 1;
    const bool reports_input_queue =
        ::setsockopt(listener, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
    // Every answer leaves in whole writes, the head held back with MSG_MORE
    // for the bytes that follow it, so there are no small writes for the
    // kernel to gather. Left to gather anyway, it would hold the last,
    // partial segment of a large answer until the client acknowledged the
    // segments before it.
    (void)::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return reports_input_queue;
}

void start_proxied_http_connection(StreamSocket socket, const ConnectionSettings& settings,
                                   std::unique_ptr<ConnectionHandler> handler) {
    auto task = make_task(std::move(socket), settings, std::move(handler));
    auto executor = task->socket.get_executor();
    asio::co_spawn(executor, read_proxy_header(std::move(task)), asio::detached);
}

void start_http_connection(StreamSocket socket, const ConnectionSettings& settings,
                           std::unique_ptr<ConnectionHandler> handler) {
    auto task = make_task(std::move(socket), settings, std::move(handler));
    // The first run happens on the socket's own event loop, so that the
    // caller (the accept loop) neither parses nor answers anything and goes
    // back to its own work at once. It starts with a read: bytes may have
    // come before the socket's first wait could have seen them arrive.
    auto executor = task->socket.get_executor();
    asio::post(executor, [task = std::move(task)]() mutable { run_exchanges(std::move(task)); });
}

}  // namespace tarnwick::http
