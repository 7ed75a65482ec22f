// The time limit of heads that have begun to arrive: a request head, or the
// PROXY header that precedes a connection's first request. One timer per
// event loop serves every such head of the loop, so a head that arrives
// whole in one read costs nothing, and one that arrives in pieces costs a
// link into a list, not a timer of its own.
#pragma once

#include <chrono>
#include <optional>

#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

#include "http/asio/asio_adapter.hpp"

namespace tarnwick::http {

class HeadDeadlines;

/// The deadline of one head. While it runs, its socket's pending read is
/// cancelled once the deadline has passed; passed() then says why the read
/// ended. It must be stopped (or destroyed) before its socket is, and before
/// its connection waits for anything but the rest of the head. Only the
/// socket's event loop, run by one thread, touches it.
class HeadDeadline {
public:
    HeadDeadline() = default;
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;
    ~HeadDeadline() { stop(); }

    /// Starts the deadline `limit` from now for a head arriving on `socket`.
    void start(StreamSocket& socket, std::chrono::milliseconds limit) {
        start(socket, std::chrono::steady_clock::now() + limit);
    }
    /// Starts the deadline for the time `due`, which may have come already.
    void start(StreamSocket& socket, std::chrono::steady_clock::time_point due);
    /// Stops it, and forgets whether it had passed.
    void stop() noexcept;

    /// True from start() until it is stopped or passes.
    bool running() const noexcept { return loop_ != nullptr; }
    /// True once the deadline has passed, until it is stopped or started.
    bool passed() const noexcept { return passed_; }

private:
    friend class HeadDeadlines;
    HeadDeadlines* loop_ = nullptr;  ///< while running
    HeadDeadline* earlier_ = nullptr;
    HeadDeadline* later_ = nullptr;
    StreamSocket* socket_ = nullptr;
    std::chrono::steady_clock::time_point due_{};
    bool passed_ = false;
};

/// The running deadlines of one event loop, in the order in which they are
/// due, and the one timer that waits for the first of them. The timer waits
/// only while a deadline runs, so a loop with no unfinished head has no
/// pending timer.
class HeadDeadlines : public asio::execution_context::service {
public:
    using key_type = HeadDeadlines;
    // Asio finds a service by the address of its key's `id`, which its
    // service concept declares as a mutable static.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline asio::execution_context::id id;

    explicit HeadDeadlines(asio::execution_context& context) : service(context) {}

    static HeadDeadlines& of(StreamSocket& socket);

private:
    friend class HeadDeadline;

    void add(HeadDeadline& deadline);
    void remove(HeadDeadline& deadline) noexcept;
    void arm();
    void expire();
    void shutdown() override;

    HeadDeadline* first_ = nullptr;
    HeadDeadline* last_ = nullptr;
    // Made with the first socket's executor: every socket of the loop has
    // the same one.
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
};

}  // namespace tarnwick::http
