/*
 * Drives one Connection over a TCP socket as a coroutine. Each turn of the loop asks the state
 * machine for its next step, performs it with the socket, the callback or the blocking pool, and
 * reports the outcome before asking again. The Connection supplies the read space and the pending
 * output and chooses the steps; the code here chooses how to wait. The socket, pool and callback
 * are held by reference, so they must outlive the coroutine.
 */
#include "http/asio_adapter.hpp"

#include <iterator>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/date.hpp"
#include "src/run_blocking.hpp"

namespace tarnwick::http {
namespace {

// Awaited socket operations yield an error and a byte count instead of throwing, so a reset
// connection is reported to the state machine and does not unwind the coroutine.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports system errors in a category of its own; the rest of the
// server compares and describes them as the standard system category.
std::error_code normalised(std::error_code ec) {
    // The number is kept and only the category changes: codes with equal numbers but different
    // categories compare unequal.
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
    return ec;
}

// Zero bytes without an error count as the end of input. Asio also returns that for an empty
// buffer, so the space read into must not be empty.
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
        conn.on_read_error(normalised(ec));
    }
}

// A read that does not wait: it shows whether the client went away while its
// response is being produced or sent.
void probe(Connection& conn, asio::ip::tcp::socket& socket) {
    // Asked before reading, because the read below takes bytes out of the socket for good.
    if (!conn.may_probe_read()) return;
    char bytes[256];
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(bytes), ec);
    if (!ec && n > 0) {
        // These bytes may begin the next request, so they are handed over. The view points into
        // this stack frame and is valid only during the call.
        conn.on_probe_read(std::string_view(bytes, n));
    } else {
        report_read(conn, ec, n);
    }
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
        // Compares positions only, so both iterators must come from the same connection.
        bool operator==(const iterator& other) const { return i_ == other.i_; }

    private:
        const Connection* conn_ = nullptr;
        std::size_t i_ = 0;
    };

    explicit OutputSequence(const Connection& conn) : conn_(&conn) {}
    iterator begin() const { return {conn_, 0}; }
    // Asio passes at most 64 buffers to one write. With 70 pending, the first 64 are offered, and
    // what remains is left for a later write step.
    iterator end() const { return {conn_, std::min<std::size_t>(conn_->output_count(), 64)}; }

private:
    const Connection* conn_;
};

}  // namespace

asio::awaitable<std::optional<ConnectionError>> serve_http_connection(
    asio::ip::tcp::socket& socket, BlockingPool& pool, const RequestCallback& callback) {
    Connection conn;
    std::error_code ec;
    // Reads that must not wait (probes, drains) rely on this.
    socket.non_blocking(true, ec);

    for (;;) {
        refresh_date();
        switch (conn.next()) {
            case Connection::Next::read: {
                if (conn.idle()) {
                    // Between requests a connection may wait for a long
                    // time: take what is there without waiting, and
                    // otherwise wait without holding any buffer.
                    auto space = conn.read_space();
                    std::error_code read_ec;
                    std::size_t n = socket.read_some(asio::buffer(space.data(), space.size()), read_ec);
                    // Bytes, the end and real errors are reported at once; only an empty socket
                    // goes on to the wait.
                    if (read_ec != asio::error::would_block) {
                        report_read(conn, read_ec, n);
                        break;
                    }
                    // Nothing was read into the space, so it can be given up; `space` must not be
                    // used after this.
                    conn.release_buffers();
                    char peek;
                    // Peeking leaves the byte in the socket. A successful wait therefore reports
                    // nothing, and the next turn reads that byte along with the rest.
                    auto [wait_ec, peeked] = co_await socket.async_receive(
                        asio::buffer(&peek, 1), asio::socket_base::message_peek, as_result);
                    if (wait_ec) report_read(conn, wait_ec, peeked);
                    break;
                }
                auto space = conn.read_space();
                auto [read_ec, n] = co_await socket.async_read_some(
                    asio::buffer(space.data(), space.size()), as_result);
                report_read(conn, read_ec, n);
                break;
            }
            case Connection::Next::drain: {
                auto space = conn.read_space();
                std::error_code read_ec;
                std::size_t n = socket.read_some(asio::buffer(space.data(), space.size()), read_ec);
                report_read(conn, read_ec, n);
                break;
            }
            case Connection::Next::handle: {
                // Runs on the socket's own thread, so a slow callback holds up everything else
                // there.
                Reply reply = callback(conn.request());
                if (auto* ready = std::get_if<Response>(&reply)) {
                    conn.take_response(std::move(*ready));
                } else {
                    Response response = co_await std::move(std::get<1>(reply));
                    refresh_date();
                    probe(conn, socket);
                    // The probe may have found the connection over; the finished response is then
                    // dropped.
                    if (!conn.ended()) conn.take_response(std::move(response));
                }
                break;
            }
            case Connection::Next::body_chunk: {
                BodyStream* stream = &conn.body_stream();
                // The coroutine stays suspended while the pool reads, so the loop here does not
                // touch the connection or its stream meanwhile.
                auto chunk = co_await run_blocking(pool, [stream] { return stream->read(); });
                refresh_date();
                if (!chunk) {
                    conn.on_body_error(background_task_failed());
                } else if (chunk->error) {
                    conn.on_body_error(chunk->error);
                } else {
                    conn.on_body_chunk(std::move(chunk->data));
                }
                probe(conn, socket);
                break;
            }
            case Connection::Next::write: {
                // May send only part of the output; the count tells the connection how far it got.
                auto [write_ec, n] = co_await socket.async_write_some(OutputSequence(conn), as_result);
                if (write_ec) {
                    conn.on_write_error(normalised(write_ec));
                } else {
                    conn.on_written(n);
                }
                break;
            }
            case Connection::Next::close: {
                std::error_code shutdown_ec;
                // Ends the sending side only; closing the socket is left to its owner. A failure
                // is reported before result() is taken, so the result can reflect it.
                socket.shutdown(asio::ip::tcp::socket::shutdown_send, shutdown_ec);
                if (shutdown_ec) conn.on_shutdown_error(normalised(shutdown_ec));
                co_return conn.result();
            }
            case Connection::Next::end:
                co_return conn.result();
        }
    }
}

}  // namespace tarnwick::http
