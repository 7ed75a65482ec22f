// One HTTP/1.1 server connection as a state machine: bytes in, requests out;
// responses in, bytes out. It performs no I/O itself: the caller asks what
// to do next and reports what happened. Persistent connections and
// pipelining follow RFC 9112 section 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/body_decoder.hpp"
#include "http/connection_error.hpp"
#include "http/head_budget.hpp"
#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"

namespace tarnwick::http {

/// A block of bytes to send.
struct OutputBuffer {
    const char* data;
    std::size_t size;
};

/// A byte buffer that grows without zero-filling: received bytes overwrite
/// its storage anyway. What it holds beyond `free_size` is charged to its
/// budget, if it has one, for as long as it holds it.
class ReceiveBuffer {
public:
    /// What a buffer may hold without a charge: one that holds a head no
    /// longer than a read, however it arrived, stays within it.
    static constexpr std::size_t free_size = 2 * 8192;

    ReceiveBuffer() = default;
    ReceiveBuffer(ReceiveBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          size_(std::exchange(other.size_, 0)),
          budget_(other.budget_) {}
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::move(other.bytes_);
            size_ = std::exchange(other.size_, 0);
            budget_ = other.budget_;
        }
        return *this;
    }
    ~ReceiveBuffer() { release(); }

    char* data() noexcept { return bytes_.get(); }
    const char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

    /// Charges `budget` from now on; the buffer must hold no charge.
    void set_budget(HeadBudget* budget) noexcept { budget_ = budget; }

    /// Grows to at least `n` bytes, keeping the first `keep` bytes; false,
    /// and nothing changed, when the budget refuses the growth.
    [[nodiscard]] bool grow(std::size_t n, std::size_t keep);
    /// The same, charging the budget even beyond its limit.
    void grow_anyway(std::size_t n, std::size_t keep) {
        if (n > size_) grow_beyond_budget(n, keep);
    }

private:
    std::size_t charge_for(std::size_t n) const noexcept {
        return n > free_size ? n - free_size : 0;
    }
    void grow_beyond_budget(std::size_t n, std::size_t keep);
    void resize(std::size_t n, std::size_t keep);
    void release() noexcept {
        if (budget_ != nullptr && size_ > free_size) budget_->give_back(charge_for(size_));
        bytes_.reset();
        size_ = 0;
    }

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    HeadBudget* budget_ = nullptr;
};

class Connection final {
public:
    /// What the caller has to do next.
    enum class Next : std::uint8_t {
        read,        ///< read from the socket into read_space(), waiting as long as it takes
        drain,       ///< read into read_space() without waiting (a discarded body)
        handle,      ///< run the handler for request() and give its response to take_response()
        body_chunk,  ///< ask the response body for its next chunk
        send_file,   ///< copy up to file_remaining() bytes from the body's file to the socket
        write,       ///< write output() to the socket
        close,       ///< everything is sent: shut down the sending direction, then end
        end,         ///< end at once with result() (the socket is closed, nothing more sent)
    };

    /// Size of a read when no larger one is needed.
    static constexpr std::size_t read_size = 8192;
    /// The receive buffer grows when less room than this is left for a read.
    static constexpr std::size_t min_read_space = read_size / 2;
    /// Queue limits of response data (chunks and bytes).
    static constexpr std::size_t max_queued_chunks = 16;
    static constexpr std::size_t max_queued_bytes = 417792;

    Connection();
    /// A connection that continues after an idle pause, remembering the
    /// version of the latest request head (its error answers follow it).
    /// With a budget, what an unfinished head holds beyond the usual is
    /// charged to it, and a head that the budget cannot take is refused as
    /// too large.
    explicit Connection(Version peer_version, HeadBudget* head_budget = nullptr) noexcept
        : peer_version_(peer_version) {
        rbuf_.set_budget(head_budget);
    }

    /// The version of the latest request head; HTTP/1.1 before the first.
    Version peer_version() const noexcept { return peer_version_; }

    /// Makes this a new Connection(peer_version, head_budget): nothing of
    /// the earlier exchanges stays (no request, body, response or error),
    /// only the storage of the buffers, so that the next connection starts
    /// without allocating. Storage grown beyond the usual is released.
    void renew(Version peer_version, HeadBudget* head_budget = nullptr);

    /// True when the receive buffer has grown beyond the usual size (renew()
    /// would release it).
    bool receive_buffer_grown() const noexcept { return rbuf_.size() > read_size; }

    /// Decides the next step from the current state; does nothing else
    /// visible. Call it again after reporting the outcome of each step.
    Next next();

    // -- reading ------------------------------------------------------------

    /// Free space at the end of the receive buffer to read into.
    std::span<char> read_space();
    /// `n` bytes were read into read_space().
    void on_read(std::size_t n);
    /// The peer closed its sending direction.
    void on_eof();
    /// A read failed. For a drain read, would_block ends the drain.
    void on_read_error(std::error_code ec);

    /// True while a request line has begun and its head is not complete:
    /// bytes other than the empty lines that may come before a request
    /// line are buffered (after Next::read).
    bool head_begun() const noexcept;
    /// The head begun did not arrive whole in time: it is answered 408 and
    /// the connection closes (after Next::read).
    void on_head_timeout();

    /// True while a response is being produced or sent and nothing is
    /// buffered for the next request: a read now (into probe_space(), without
    /// waiting) could reveal that the client went away.
    bool may_probe_read() const noexcept;
    /// A probe read returned `bytes`; they belong to the next request.
    void on_probe_read(std::string_view bytes);

    // -- handling -----------------------------------------------------------

    /// The request to handle (after Next::handle); valid until
    /// take_response().
    const Request& request() const noexcept { return request_; }
    /// The peer's version for this request.
    bool request_is_head() const noexcept { return head_request_; }

    /// The handler's response: writes its head, then sends its body. A
    /// response that carries a failure ends the connection with it instead.
    void take_response(Response&& response);

    /// The stream of the response being sent (after Next::body_chunk).
    BodyStream& body_stream() noexcept { return *stream_; }
    /// The next chunk of the response body; an empty one ends the body.
    void on_body_chunk(std::string data);
    /// The response body failed.
    void on_body_error(std::error_code ec);

    /// While sending a body straight from its file: the bytes still due.
    std::uint64_t file_remaining() const noexcept { return remaining_; }
    /// While sending a body straight from its file: the bytes sent so far,
    /// which is the file's position (such a body starts at its beginning).
    std::uint64_t file_sent() const noexcept { return file_sent_; }
    /// `n` bytes of the file were sent.
    void on_file_sent(std::uint64_t n);
    /// True when the output is a head that the body's file will follow, so
    /// the head may wait to go out together with the first file bytes.
    bool file_follows() const noexcept {
        return file_mode_ && write_state_ == WriteState::writing_body;
    }

    // -- writing ------------------------------------------------------------

    /// Buffers to write, in order (at most out.size() of them).
    std::size_t output(std::span<OutputBuffer> out) const;
    /// The same one by one: how many there are, and each of them.
    std::size_t output_count() const noexcept { return out_.size() - out_front_; }
    OutputBuffer output_at(std::size_t i) const noexcept;
    /// `n` bytes of output() were written.
    void on_written(std::size_t n);
    /// A write failed.
    void on_write_error(std::error_code ec);
    /// Shutting down the sending direction failed.
    void on_shutdown_error(std::error_code ec);

    /// The outcome once next() returned close or end: nothing on a normal
    /// end, else the error that ended the connection.
    const std::optional<ConnectionError>& result() const noexcept { return error_; }

    /// True once the connection has ended (next() returns end).
    bool ended() const noexcept { return ended_; }

    /// True when nothing has been received for the next request yet.
    bool idle() const noexcept;

private:
    enum class ReadState : std::uint8_t { awaiting_head, reading_body, request_done, closed };
    enum class WriteState : std::uint8_t { awaiting_response, writing_body, response_done, closed };
    enum class KeepAlive : std::uint8_t { idle, busy, disabled };

    struct Segment {
        std::string owned;
        std::string_view view;  ///< when not owned
        bool is_owned = false;
        bool is_chunk = false;  ///< a body chunk counted in the queue limits
        std::string_view bytes() const noexcept { return is_owned ? owned : view; }
    };

    // The largest complete body that is copied behind its head.
    static constexpr std::size_t max_joined_body = 4096;
    // What renew() keeps at most of an output buffer grown for an unusual
    // response: a head with a joined body fits.
    static constexpr std::size_t max_kept_head = 2 * (max_joined_body + 1024);
    static constexpr std::size_t max_kept_segments = 8;

    std::size_t buffered() const noexcept { return rend_ - rpos_; }
    void read_head();
    void fail_head(ParseError e);
    void refuse_head(std::uint16_t status, ConnectionError error);
    std::size_t wanted_buffer();
    void end_with(ConnectionError e);
    void finish_exchange();
    void queue_owned(std::string data);
    void queue_view(std::string_view data);
    void queue_chunk(std::string data);
    void queue_head();
    bool join_small_body(Response& response);
    void finish_body();
    void drain_body();
    bool body_room() const noexcept;
    void compact();

    // Receive buffer: [rpos_, rend_) holds unconsumed bytes. While a request
    // is alive, its head lies before rpos_ and must not move.
    ReceiveBuffer rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rend_ = 0;
    bool request_alive_ = false;
    std::string pending_input_;  ///< read while the request was alive

    // Allocated while a head is read; an idle connection holds none.
    std::unique_ptr<RequestParser> parser_;
    // The parser's request, and what followed it in the receive buffer.
    Request request_;
    std::optional<BodyDecoder> body_;
    ReadState read_state_ = ReadState::awaiting_head;
    WriteState write_state_ = WriteState::awaiting_response;
    KeepAlive keep_alive_ = KeepAlive::idle;
    Version peer_version_ = Version::http11;
    bool head_request_ = false;
    bool handling_ = false;

    // Response being sent.
    std::unique_ptr<BodyStream> stream_;
    Framing framing_ = Framing::length;
    std::uint64_t remaining_ = 0;  ///< length framing: body bytes still to send
    bool last_response_ = false;
    bool head_waits_for_chunk_ = false;
    bool file_mode_ = false;       ///< the body goes from its file to the socket directly
    std::uint64_t file_sent_ = 0;  ///< file mode: the body's bytes sent so far
    std::string head_buf_;
    std::vector<Segment> out_;  ///< [out_front_, end) still to send
    std::size_t out_front_ = 0;
    std::size_t out_front_sent_ = 0;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_chunks_ = 0;
    std::unique_ptr<BodyHold> body_hold_;  ///< until the complete body in out_ is gone

    bool draining_ = false;         ///< a discarded body may still be read without waiting
    bool closing_ = false;          ///< flush, then shut down and end
    bool end_after_flush_ = false;  ///< flush, then end without a shutdown
    bool ended_ = false;            ///< end at once
    std::optional<ConnectionError> error_;
};

}  // namespace tarnwick::http
