#include "http/asio_adapter.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/date.hpp"
#include "src/run_blocking.hpp"

namespace tarnwick::http {
namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports system errors in a category of its own; the rest of the
// server compares and describes them as the standard system category.
std::error_code normalised(std::error_code ec) {
    if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
    return ec;
}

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
    if (!conn.may_probe_read()) return;
    auto space = conn.probe_space();
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(space.data(), space.size()), ec);
    if (!ec && n > 0) {
        conn.on_probe_read(n);
    } else {
        report_read(conn, ec, n);
    }
}

}  // namespace

asio::awaitable<std::optional<ConnectionError>> serve_http_connection(
    asio::ip::tcp::socket& socket, BlockingPool& pool, const RequestCallback& callback) {
    Connection conn;
    std::array<OutputBuffer, 32> pieces;
    std::array<asio::const_buffer, 32> buffers;
    std::error_code ec;
    // Reads that must not wait (probes, drains) rely on this.
    socket.non_blocking(true, ec);

    for (;;) {
        refresh_date();
        switch (conn.next()) {
            case Connection::Next::read: {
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
                Reply reply = callback(conn.request());
                if (auto* ready = std::get_if<Response>(&reply)) {
                    conn.take_response(std::move(*ready));
                } else {
                    Response response = co_await std::move(std::get<1>(reply));
                    refresh_date();
                    probe(conn, socket);
                    if (!conn.ended()) conn.take_response(std::move(response));
                }
                break;
            }
            case Connection::Next::body_chunk: {
                BodyStream* stream = &conn.body_stream();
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
                std::size_t count = conn.output(pieces);
                for (std::size_t i = 0; i < count; ++i) {
                    buffers[i] = asio::const_buffer(pieces[i].data, pieces[i].size);
                }
                auto [write_ec, n] = co_await socket.async_write_some(
                    std::span<const asio::const_buffer>(buffers.data(), count), as_result);
                if (write_ec) {
                    conn.on_write_error(normalised(write_ec));
                } else {
                    conn.on_written(n);
                }
                break;
            }
            case Connection::Next::close: {
                std::error_code shutdown_ec;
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
