// Fuzz target for the connection state machine: a client's bytes arrive in
// reads of fuzzer-chosen sizes, each request gets a fuzzer-chosen response
// (complete, static, empty or streamed bodies, with or without a length,
// failing streams, conflicting lengths), writes are partial or fail, and
// probe reads happen while responses are produced; a head that the client
// leaves unfinished runs out of time, and unfinished heads may have a small
// budget. What comes out must be a well-formed sequence of responses, one
// per handled request and in order, followed by at most one error answer.
//
// Input: two bytes (little endian) give the number of control bytes that
// follow; the rest is what the client sends. Control bytes steer the run in
// the order they are needed; once used up, every decision takes its default
// (reads as large as the buffer allows, whole writes, a complete 404 body,
// end of stream after the last byte).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/connection.hpp"

namespace {

using namespace tarnwick::http;

// assert() is compiled out in release builds; a fuzz invariant must not be.
[[noreturn]] void fail(const char* what, int line) {
    std::fprintf(stderr, "connection_fuzz:%d: invariant violated: %s\n", line, what);
    std::abort();
}
// A macro, to name the condition's text and its line.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK(cond)                    \
    do {                                    \
        if (!(cond)) fail(#cond, __LINE__); \
    } while (false)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) {
        if (size < 2) return;
        std::size_t n = data[0] | static_cast<std::size_t>(data[1]) << 8;
        n = std::min(n, size - 2);
        ctrl_ = {data + 2, n};
        wire_ = {reinterpret_cast<const char*>(data + 2 + n), size - 2 - n};
    }
    /// The next control byte; 0 once they are used up.
    std::uint8_t ctrl() { return ctrl_pos_ < ctrl_.size() ? ctrl_[ctrl_pos_++] : 0; }
    /// Up to `n` of the client's bytes.
    std::string_view take(std::size_t n) {
        std::string_view s = wire_.substr(0, n);
        wire_.remove_prefix(s.size());
        return s;
    }
    std::size_t left() const noexcept { return wire_.size(); }

private:
    std::span<const std::uint8_t> ctrl_;
    std::size_t ctrl_pos_ = 0;
    std::string_view wire_;
};

// Body bytes depend on their position, so a chunk sent twice, dropped or
// reordered shows.
char body_byte(std::size_t i, std::size_t salt) {
    return "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[(i * 7 + salt) % 62];
}

std::string body_bytes(std::size_t from, std::size_t n, std::size_t salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = body_byte(from + i, salt);
    return s;
}

constexpr std::size_t static_size = 4096;
constexpr std::array<char, static_size> make_static() {
    std::array<char, static_size> a{};
    for (std::size_t i = 0; i < static_size; ++i) {
        a[i] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[(i * 7) % 62];
    }
    return a;
}
constexpr std::array<char, static_size> static_bytes = make_static();

/// What one handled request was answered with, and what its stream saw.
struct Exchange {
    enum class Kind : std::uint8_t { complete, empty, stream };
    std::uint16_t status = 404;
    bool head = false;
    Version version = Version::http11;
    Kind kind = Kind::complete;
    std::string body;                       ///< everything the handler offered
    std::optional<std::uint64_t> declared;  ///< content-length of a stream
    bool fails = false;                     ///< the stream fails after its chunks
    bool conflicting = false;               ///< framing fields that cancel the response
    std::string connection;                 ///< the handler's connection field, if any
    std::string date;                       ///< the handler's date field, if any
    bool taken = false;                     ///< take_response() was called
    int reads = 0;                          ///< chunks asked of the stream
    bool finished = false;                  ///< the stream has reported its end
};

/// Where a stream's bytes come from, as the file responses do it: chunk by
/// chunk, with the first chunk read ahead, or straight from a file.
enum class Source : std::uint8_t { chunks, read_ahead, file };

class FuzzStream final : public BodyStream {
public:
    FuzzStream(std::vector<std::string> chunks, bool fails, Source source, Exchange& ex, int& live)
        : chunks_(std::move(chunks)), fails_(fails), source_(source), ex_(ex), live_(live) {
        ++live_;
    }
    ~FuzzStream() override { --live_; }
    FuzzStream(const FuzzStream&) = delete;
    FuzzStream& operator=(const FuzzStream&) = delete;

    Chunk read() override {
        asked();
        if (next_ < chunks_.size()) {
            std::string rest = chunks_[next_].substr(offset_);
            ++next_;
            offset_ = 0;
            return {std::move(rest), {}};
        }
        ex_.finished = true;
        if (fails_) return {{}, std::make_error_code(std::errc::io_error)};
        return {};
    }

    std::optional<Chunk> take_ready() override {
        if (source_ != Source::read_ahead || ex_.reads > 0 || chunks_.empty()) return std::nullopt;
        return read();
    }

    int file_descriptor() const override { return source_ == Source::file ? 3 : -1; }

    /// What a copy of up to `limit` bytes from the file gets; fewer at its
    /// end.
    std::string send(std::uint64_t limit) {
        asked();
        std::string out;
        while (out.size() < limit && next_ < chunks_.size()) {
            const std::string& c = chunks_[next_];
            const std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>(limit - out.size(), c.size() - offset_));
            out.append(c, offset_, k);
            offset_ += k;
            if (offset_ == c.size()) {
                ++next_;
                offset_ = 0;
            }
        }
        if (out.size() < limit) ex_.finished = true;
        return out;
    }

    bool fails() const noexcept { return fails_; }

private:
    void asked() {
        // Never asked again once it ended, and never for a response that
        // has no body on the wire.
        FUZZ_CHECK(!ex_.finished);
        FUZZ_CHECK(!ex_.head && ex_.status != 204 && ex_.status != 304);
        ++ex_.reads;
    }

    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;  ///< into chunks_[next_], after a partial copy from the file
    bool fails_;
    Source source_;
    Exchange& ex_;
    int& live_;
};

constexpr std::array<std::uint16_t, 8> statuses = {404, 200, 403, 204, 304, 500, 201, 404};

Response make_response(Input& in, Exchange& ex, std::size_t salt, int& live) {
    Response r;
    const std::uint8_t choice = in.ctrl();
    ex.status = statuses[choice % statuses.size()];
    r.status = ex.status;
    // Fields a handler may set besides the length: its own wish about the
    // connection, and its own date.
    if (choice & 0x40) ex.connection = "close";
    if (choice & 0x80) ex.connection = ex.connection.empty() ? "keep-alive" : "close, keep-alive";
    if (!ex.connection.empty()) r.headers.append("connection", ex.connection);
    if (choice & 0x20) {
        ex.date = "Sun, 06 Nov 1994 08:49:37 GMT";
        r.headers.append("date", ex.date);
    }
    const std::uint8_t kind = in.ctrl() % 10;
    switch (kind) {
        case 0: {  // complete, owned
            const std::uint8_t l = in.ctrl();
            ex.body = body_bytes(0, l == 0 ? 9 : std::size_t{l} * 11, salt);
            ex.kind = Exchange::Kind::complete;
            r.body = ex.body;
            break;
        }
        case 1: {  // complete, static
            const std::size_t n = std::size_t{in.ctrl()} * 17 % (static_size + 1);
            ex.body.assign(static_bytes.data(), n);
            ex.kind = n == 0 ? Exchange::Kind::empty : Exchange::Kind::complete;
            r.body = StaticBody{std::string_view(static_bytes.data(), n)};
            break;
        }
        case 2: ex.kind = Exchange::Kind::empty; break;
        default: {  // streams
            ex.kind = Exchange::Kind::stream;
            std::vector<std::string> chunks(in.ctrl() % 24);
            std::size_t total = 0;
            for (auto& c : chunks) {
                const std::uint8_t s = in.ctrl();
                const std::size_t n = s == 255 ? 100000 : 1 + std::size_t{s} * 16;
                c = body_bytes(total, n, salt);
                total += n;
                ex.body += c;
            }
            const std::uint8_t d = in.ctrl();
            switch (kind) {
                case 3:  // length unknown
                    break;
                case 4:  // exact length
                    ex.declared = total;
                    break;
                case 5:  // shorter length: the rest is cut off
                    ex.declared = total == 0 ? 0 : total - 1 - d % total;
                    break;
                case 6:  // longer length: the body ends early
                    ex.declared = total + 1 + d;
                    break;
                case 7:  // fails, length unknown
                    ex.fails = true;
                    break;
                case 8:  // fails, with a length
                    ex.fails = true;
                    ex.declared = total + d % 2;
                    break;
                case 9:  // conflicting or invalid lengths cancel the response
                    ex.conflicting = true;
                    if (d % 2 == 0) {
                        r.headers.append("content-length", "1x");
                    } else {
                        r.headers.append("content-length", std::to_string(total));
                        r.headers.append("content-length", std::to_string(total + 1));
                    }
                    break;
            }
            if (ex.declared) {
                r.headers.append("content-length", std::to_string(*ex.declared));
                // A repeated equal value is harmless.
                if (d & 0x80) r.headers.append("content-length", std::to_string(*ex.declared));
            }
            const auto source = static_cast<Source>(in.ctrl() % 3);
            r.body = std::make_unique<FuzzStream>(std::move(chunks), ex.fails, source, ex, live);
            break;
        }
    }
    return r;
}

// -- checking what the client received ------------------------------------

struct ParsedHead {
    std::string_view version;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::optional<std::string_view> field(std::string_view name) const {
        std::optional<std::string_view> found;
        for (const auto& [n, v] : fields) {
            if (n == name) {
                FUZZ_CHECK(!found);  // each field at most once
                found = v;
            }
        }
        return found;
    }
};

// Takes one response head off the front of `rest`; nullopt when the wire
// ends inside it.
std::optional<ParsedHead> take_head(std::string_view& rest) {
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        rest = {};
        return std::nullopt;
    }
    std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);

    ParsedHead h;
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    FUZZ_CHECK(line.size() >= 13 && line[8] == ' ' && line[12] == ' ');
    h.version = line.substr(0, 8);
    FUZZ_CHECK(h.version == "HTTP/1.1" || h.version == "HTTP/1.0");
    for (std::size_t i = 9; i < 12; ++i) FUZZ_CHECK(line[i] >= '0' && line[i] <= '9');
    h.status = static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 +
                                          (line[11] - '0'));
    FUZZ_CHECK(line.substr(13) == reason_phrase(h.status));
    while (!head.empty()) {
        const std::size_t e = head.find("\r\n");
        const std::string_view field = head.substr(0, e);
        head.remove_prefix(e + 2);
        const std::size_t colon = field.find(": ");
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        const std::string_view name = field.substr(0, colon);
        for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        h.fields.emplace_back(name, field.substr(colon + 2));
    }
    const auto date = h.field("date");
    FUZZ_CHECK(date && date->size() == 29 && date->ends_with(" GMT"));
    return h;
}

bool is_prefix(std::string_view part, std::string_view of) { return of.starts_with(part); }

bool has_token(std::string_view list, std::string_view token) {
    for (;;) {
        const std::size_t comma = list.find(", ");
        if (list.substr(0, comma) == token) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 2);
    }
}

/// The client's view of the wire: one response per handled request, in
/// order, with the framing the response calls for, then at most one error
/// answer. A wire that ends early is explained only by an error.
void check_wire(std::string_view rest, const std::deque<Exchange>& exchanges,
                const std::optional<ConnectionError>& result) {
    bool cut = false;  // the wire ends inside or before a response
    for (std::size_t i = 0; i < exchanges.size() && !cut; ++i) {
        const Exchange& ex = exchanges[i];
        const bool last_handled = i + 1 == exchanges.size();
        if (rest.empty()) {
            cut = true;
            break;
        }
        // A cancelled response leaves nothing of its head.
        FUZZ_CHECK(!ex.conflicting);
        const auto head = take_head(rest);
        if (!head) {
            cut = true;
            break;
        }
        FUZZ_CHECK(head->status == ex.status);
        FUZZ_CHECK(head->version == (ex.version == Version::http10 ? "HTTP/1.0" : "HTTP/1.1"));
        const bool no_body = ex.head || ex.status == 204 || ex.status == 304;

        // Framing fields as they must be.
        std::optional<std::string> length;
        bool chunked = false;
        switch (ex.kind) {
            case Exchange::Kind::complete:
                if (ex.status != 204 && ex.status != 304) length = std::to_string(ex.body.size());
                break;
            case Exchange::Kind::empty:
                if (!no_body) length = "0";
                break;
            case Exchange::Kind::stream:
                if (ex.declared) {
                    length = std::to_string(*ex.declared);
                } else {
                    chunked = !no_body && ex.version == Version::http11;
                }
                break;
        }
        const auto cl = head->field("content-length");
        FUZZ_CHECK(cl.has_value() == length.has_value());
        if (length) FUZZ_CHECK(*cl == *length);
        const auto te = head->field("transfer-encoding");
        FUZZ_CHECK(te.has_value() == chunked);
        if (te) FUZZ_CHECK(*te == "chunked");

        if (!ex.date.empty()) FUZZ_CHECK(*head->field("date") == ex.date);
        const auto connection = head->field("connection");
        const bool close_delimited = !no_body && !length && !chunked;
        const bool last = close_delimited || (connection && has_token(*connection, "close")) ||
                          (ex.version == Version::http10 &&
                           !(connection && has_token(*connection, "keep-alive")));
        if (ex.version == Version::http11) {
            // The handler's field, or "close" in its place when the
            // connection ends after this exchange.
            if (ex.connection.empty()) {
                FUZZ_CHECK(!connection || *connection == "close");
            } else {
                FUZZ_CHECK(connection && (*connection == ex.connection || *connection == "close"));
            }
        }

        // The body.
        if (no_body) {
            FUZZ_CHECK(ex.reads == 0);
        } else if (length) {
            const std::uint64_t n = std::stoull(*length);
            const std::size_t have =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, rest.size()));
            FUZZ_CHECK(have <= ex.body.size() && is_prefix(rest.substr(0, have), ex.body));
            rest.remove_prefix(have);
            if (have < n) cut = true;
        } else if (chunked) {
            std::string got;
            // Takes the CRLF that ends a chunk or the body; false when the
            // wire ends before it (what there is must be its beginning).
            auto take_crlf = [&rest, &cut] {
                if (!rest.starts_with("\r\n")) {
                    FUZZ_CHECK(is_prefix(rest, "\r\n"));
                    rest = {};
                    cut = true;
                    return false;
                }
                rest.remove_prefix(2);
                return true;
            };
            for (;;) {
                const std::size_t e = rest.find("\r\n");
                if (e == std::string_view::npos) {
                    // The wire ends inside a size line.
                    for (char c : rest.substr(0, rest.size() - rest.ends_with('\r'))) {
                        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
                    }
                    rest = {};
                    cut = true;
                    break;
                }
                const std::string_view size_line = rest.substr(0, e);
                FUZZ_CHECK(!size_line.empty() && size_line.size() <= 16);
                FUZZ_CHECK(size_line == "0" || size_line.front() != '0');
                std::uint64_t size = 0;
                for (char c : size_line) {
                    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
                    size =
                        size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
                }
                rest.remove_prefix(e + 2);
                if (size == 0) {
                    if (!take_crlf()) break;
                    // Complete: everything, and never after a failure.
                    FUZZ_CHECK(got == ex.body && !ex.fails);
                    break;
                }
                const std::string_view data =
                    rest.substr(0, std::min<std::uint64_t>(size, rest.size()));
                got += data;
                FUZZ_CHECK(is_prefix(got, ex.body));
                rest.remove_prefix(data.size());
                if (data.size() < size) {
                    cut = true;
                    break;
                }
                if (!take_crlf()) break;
            }
        } else {
            // Close-delimited: the rest of the wire.
            FUZZ_CHECK(is_prefix(rest, ex.body));
            if (!result) FUZZ_CHECK(rest == ex.body);
            rest = {};
        }
        // Nothing follows a last response, neither another response nor an
        // error answer.
        if (last && !cut) FUZZ_CHECK(last_handled && rest.empty());
    }
    if (cut) {
        FUZZ_CHECK(rest.empty());
        FUZZ_CHECK(result.has_value());
        return;
    }

    // An error answer: 400, 408, 414 or 431, no body, and the end of the
    // wire.
    if (!rest.empty()) {
        const auto head = take_head(rest);
        if (!head) {
            FUZZ_CHECK(result.has_value());
            return;
        }
        FUZZ_CHECK(head->status == 400 || head->status == 408 || head->status == 414 ||
                   head->status == 431);
        const auto cl = head->field("content-length");
        FUZZ_CHECK(cl && *cl == "0");
        FUZZ_CHECK(!head->field("transfer-encoding"));
        const auto connection = head->field("connection");
        if (head->version == "HTTP/1.1") {
            FUZZ_CHECK(connection && *connection == "close");
        } else {
            FUZZ_CHECK(!connection);
        }
        FUZZ_CHECK(rest.empty());
        FUZZ_CHECK(result.has_value());
        if (result->kind == ErrorKind::parse)
            FUZZ_CHECK(head->status == status_for(result->parse_error));
        FUZZ_CHECK((head->status == 408) == (result->kind == ErrorKind::header_timeout) ||
                   result->kind == ErrorKind::shutdown);
        FUZZ_CHECK(result->kind == ErrorKind::parse || result->kind == ErrorKind::header_timeout ||
                   result->kind == ErrorKind::shutdown);
        return;
    }
    // A refused head is always answered.
    FUZZ_CHECK(!result || result->kind != ErrorKind::parse);
}

// -- driving ----------------------------------------------------------------

enum class EndMode : std::uint8_t { eof, stall, reset };

struct Driver {
    Input in;
    std::unique_ptr<HeadBudget> budget;  ///< shared by the heads of the run, if any
    Connection conn;
    EndMode end_mode = EndMode::eof;
    std::string sent;  ///< everything the client's bytes delivered so far, in order
    std::string wire;  ///< everything written
    std::deque<Exchange> exchanges;
    int live_streams = 0;
    std::size_t line_search_from = 0;
    std::size_t head_read_bytes = 0;  ///< delivered by Next::read since the last request
    std::uint64_t progress = 0;

    explicit Driver(Input input) : in(input) {}
    ~Driver() {
        // Every share of the budget goes back with the buffer that held it.
        conn = Connection();
        FUZZ_CHECK(!budget || budget->in_use() == 0);
    }

    /// The socket has nothing more: end of stream, a reset, or (stall) the
    /// client waits. Returns false when the caller has to wait.
    bool no_more_data(bool may_wait) {
        switch (end_mode) {
            case EndMode::eof: conn.on_eof(); return true;
            case EndMode::reset:
                conn.on_read_error(std::make_error_code(std::errc::connection_reset));
                return true;
            case EndMode::stall:
                if (may_wait) return false;
                conn.on_read_error(std::make_error_code(std::errc::operation_would_block));
                return true;
        }
        return true;
    }

    void deliver_read(std::size_t& counter) {
        std::span<char> space = conn.read_space();
        FUZZ_CHECK(!space.empty());
        // The receive buffer holds at least `counter` bytes of the head
        // being read; with the space offered it never exceeds the head
        // limit plus one read.
        FUZZ_CHECK(counter + space.size() <= max_buffered_head + Connection::read_size);
        const std::uint8_t b = in.ctrl();
        std::size_t n = 0;
        if (b == 0xFF) {
            // A long run of one byte, to reach the size limits with a small
            // input.
            const std::size_t count = (std::size_t{in.ctrl()} + 1) * 4096;
            const std::string_view c = in.take(1);
            if (c.empty()) {
                no_more_data(false);
                return;
            }
            n = std::min(count, space.size());
            std::fill_n(space.begin(), n, c.front());
        } else {
            std::size_t want = space.size();
            if (b != 0)
                want = std::min<std::size_t>(b < 0xF0 ? b : std::size_t{b - 0xEFu} * 1024, want);
            const std::string_view bytes = in.take(want);
            std::copy(bytes.begin(), bytes.end(), space.begin());
            n = bytes.size();
        }
        sent.append(space.data(), n);
        counter += n;
        ++progress;
        conn.on_read(n);
    }

    void maybe_probe() {
        if (!conn.may_probe_read() || in.ctrl() % 4 != 3) return;
        ++progress;
        if (in.left() == 0) {
            no_more_data(false);
            return;
        }
        // A probe reads into a small buffer of its own.
        const std::string_view bytes = in.take(1 + std::size_t{in.ctrl()});
        sent.append(bytes);
        conn.on_probe_read(bytes);
    }

    void handle() {
        // One request at a time: the previous exchange is over in both
        // directions before the next head is handed out.
        std::array<OutputBuffer, 4> pieces;
        FUZZ_CHECK(conn.output(pieces) == 0);
        FUZZ_CHECK(live_streams == 0);
        head_read_bytes = 0;

        const Request& r = conn.request();
        FUZZ_CHECK(conn.request_is_head() == (r.method == "HEAD"));
        // In arrival order: this request line lies after the previous one in
        // what the client sent.
        std::string line = std::string(r.method) + " " + std::string(r.target) +
                           (r.version == Version::http10 ? " HTTP/1.0" : " HTTP/1.1");
        const std::size_t at = sent.find(line, line_search_from);
        FUZZ_CHECK(at != std::string::npos);
        line_search_from = at + line.size();
        // The views are readable (a sanitizer catches stale ones).
        std::size_t sum = r.path.size() + r.query.size();
        for (const auto& f : r.fields) {
            for (char c : f.name) sum += static_cast<unsigned char>(c);
            for (char c : f.value) sum += static_cast<unsigned char>(c);
        }
        volatile std::size_t sink = sum;
        (void)sink;

        Exchange& ex = exchanges.emplace_back();
        ex.head = conn.request_is_head();
        ex.version = r.version;
        Response response = make_response(in, ex, exchanges.size(), live_streams);
        ++progress;
        maybe_probe();
        if (conn.ended()) return;  // the client left; the response is never written
        ex.taken = true;
        conn.take_response(std::move(response));
    }

    // As a server copies a file to the socket: as much as the socket takes,
    // the end of a file shorter than announced, or a failure of either side.
    void send_file() {
        FUZZ_CHECK(live_streams == 1);
        FUZZ_CHECK(conn.output_count() == 0);
        auto& stream = static_cast<FuzzStream&>(conn.body_stream());
        FUZZ_CHECK(stream.file_descriptor() >= 0);
        const std::uint64_t want = conn.file_remaining();
        FUZZ_CHECK(want > 0);
        ++progress;
        const std::uint8_t f = in.ctrl();
        if (f == 0xFF) {
            conn.on_file_sent(0);
            conn.on_write_error(std::make_error_code(std::errc::broken_pipe));
            return;
        }
        // The socket takes `limit` bytes before it would block.
        const std::uint64_t limit =
            f == 0 ? want : std::min<std::uint64_t>(want, std::uint64_t{f} * 512);
        const std::string bytes = stream.send(limit);
        wire += bytes;
        conn.on_file_sent(bytes.size());
        if (bytes.size() < limit) {
            if (stream.fails()) {
                conn.on_body_error(std::make_error_code(std::errc::io_error));
            } else {
                conn.on_body_chunk({});  // the file is shorter than announced
            }
        }
    }

    void write() {
        std::array<OutputBuffer, 32> pieces;
        const std::size_t count = conn.output(pieces);
        FUZZ_CHECK(count == std::min(pieces.size(), conn.output_count()));
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const OutputBuffer one = conn.output_at(i);
            FUZZ_CHECK(one.data == pieces[i].data && one.size == pieces[i].size);
            total += pieces[i].size;
        }
        FUZZ_CHECK(count > 0 && total > 0);
        const std::uint8_t w = in.ctrl();
        if (w == 0xFF) {
            conn.on_write_error(std::make_error_code(std::errc::broken_pipe));
            ++progress;
            return;
        }
        std::size_t n = total;
        if (w != 0) n = std::min<std::size_t>(total, w < 0x80 ? w : std::size_t{w - 0x7Fu} * 1024);
        std::size_t left = n;
        for (std::size_t i = 0; i < count && left > 0; ++i) {
            const std::size_t k = std::min(left, pieces[i].size);
            wire.append(pieces[i].data, k);
            left -= k;
        }
        ++progress;
        conn.on_written(n);
    }

    void run() {
        const std::uint8_t mode = in.ctrl();
        end_mode = static_cast<EndMode>(mode % 3);
        if (mode & 0x80) {
            // Heads share a budget of a few KiB to a few hundred.
            budget = std::make_unique<HeadBudget>(std::size_t{mode & 0x3Fu} * 8192);
            conn = Connection(Version::http11, budget.get());
        }
        std::uint64_t idle_steps = 0;
        std::uint64_t last_progress = progress;
        for (std::uint64_t steps = 0;; ++steps) {
            FUZZ_CHECK(steps < 50'000'000);
            if (progress == last_progress) {
                // The state machine asks for something that changes nothing.
                FUZZ_CHECK(++idle_steps < 10'000);
            } else {
                idle_steps = 0;
                last_progress = progress;
            }
            const Connection::Next next = conn.next();
            switch (next) {
                case Connection::Next::read: {
                    // Everything answered is on the wire before waiting.
                    std::array<OutputBuffer, 4> pieces;
                    FUZZ_CHECK(conn.output(pieces) == 0);
                    // An incomplete head never holds the limit or more.
                    FUZZ_CHECK(head_read_bytes < max_buffered_head);
                    if (conn.idle() && sent.size() % 2 == 0) {
                        // Between requests the server drops the connection's
                        // state and starts afresh with the peer's version.
                        conn = Connection(conn.peer_version(), budget.get());
                    }
                    if (in.left() == 0) {
                        ++progress;
                        if (end_mode == EndMode::stall && conn.head_begun()) {
                            // The client waits with a head begun: its time
                            // runs out.
                            conn.on_head_timeout();
                            break;
                        }
                        if (!no_more_data(true)) return;  // waits forever
                        break;
                    }
                    deliver_read(head_read_bytes);
                    break;
                }
                case Connection::Next::drain: {
                    std::size_t drained = 0;
                    if (in.left() == 0) {
                        ++progress;
                        no_more_data(false);
                    } else if (in.ctrl() % 4 == 1) {
                        // The rest of the body has not arrived yet.
                        ++progress;
                        conn.on_read_error(std::make_error_code(std::errc::operation_would_block));
                    } else {
                        deliver_read(drained);
                    }
                    break;
                }
                case Connection::Next::handle: handle(); break;
                case Connection::Next::body_chunk: {
                    FUZZ_CHECK(live_streams == 1);
                    BodyStream& stream = conn.body_stream();
                    std::optional<BodyStream::Chunk> chunk = stream.take_ready();
                    if (!chunk) chunk = stream.read();
                    ++progress;
                    if (chunk->error) {
                        conn.on_body_error(chunk->error);
                    } else {
                        conn.on_body_chunk(std::move(chunk->data));
                    }
                    maybe_probe();
                    break;
                }
                case Connection::Next::send_file:
                    send_file();
                    maybe_probe();
                    break;
                case Connection::Next::write: write(); break;
                case Connection::Next::close: {
                    std::array<OutputBuffer, 4> pieces;
                    FUZZ_CHECK(conn.output(pieces) == 0);
                    if (in.ctrl() == 0xFF) {
                        conn.on_shutdown_error(std::make_error_code(std::errc::broken_pipe));
                        FUZZ_CHECK(conn.next() == Connection::Next::end);
                        FUZZ_CHECK(conn.result() && conn.result()->kind == ErrorKind::shutdown);
                    }
                    return;
                }
                case Connection::Next::end: FUZZ_CHECK(conn.ended()); return;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto driver = std::make_unique<Driver>(Input(data, size));
    driver->run();
    const std::optional<ConnectionError> result = driver->conn.result();
    const bool stalled = !driver->conn.ended() && driver->conn.next() == Connection::Next::read;
    // A connection still waiting for a request has ended nothing yet.
    if (stalled) FUZZ_CHECK(!result);
    if (std::getenv("TARNWICK_FUZZ_TRACE") != nullptr) {
        // What happened, for looking into a saved input.
        std::fprintf(stderr, "handled %zu requests, %zu bytes written, result %s\n",
                     driver->exchanges.size(), driver->wire.size(),
                     result ? describe(*result).c_str() : "none");
        std::string shown;
        for (char c : std::string_view(driver->wire).substr(0, 2000)) {
            if (c == '\r') {
                shown += "\\r";
            } else if (c == '\n') {
                shown += "\\n\n";
            } else {
                shown += c;
            }
        }
        std::fprintf(stderr, "%s\n", shown.c_str());
    }
    check_wire(driver->wire, driver->exchanges, result);
    for (const Exchange& ex : driver->exchanges) {
        if (ex.conflicting && ex.taken) {
            FUZZ_CHECK(result && (result->kind == ErrorKind::user_unexpected_header));
        }
    }
    driver.reset();
    return 0;
}
