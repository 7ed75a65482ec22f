// The connection state machine driven with byte strings: what a client
// sends, what it gets back, and how the connection ends.
#include "http/connection.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

/// A body made of fixed chunks, optionally failing after them.
class ChunkBody final : public BodyStream {
public:
    ChunkBody(std::vector<std::string> chunks, std::error_code fail = {})
        : chunks_(std::move(chunks)), fail_(fail) {}
    Chunk read() override {
        if (next_ < chunks_.size()) return {chunks_[next_++], {}};
        return {{}, fail_};
    }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::error_code fail_;
};

Response status_response(std::uint16_t status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response not_found(const Request&) { return status_response(404, "Not Found"); }

/// What the client saw and how the connection ended.
struct Outcome {
    std::string wire;                   ///< bytes sent, dates replaced by "DATE"
    std::vector<std::string> requests;  ///< "METHOD path" per handled request
    std::optional<ConnectionError> error;
    bool shut_down = false;  ///< ended through close (shutdown of sending)
};

struct Script {
    std::vector<std::string> reads;  ///< what each read returns, in order
    bool eof_at_end = true;          ///< after the reads: end of stream, or wait forever
    std::function<Response(const Request&)> handler = not_found;
    /// Bytes a read made while a response is pending would return (empty
    /// string: end of stream; nullopt: nothing there).
    std::optional<std::string> probe;
    std::error_code write_error;  ///< the first write fails with it
};

Outcome run_script(Script script, Connection& conn);

// Every date field's 29-character value becomes "DATE".
std::string without_dates(std::string wire) {
    for (std::size_t at = wire.find("\r\ndate: "); at != std::string::npos;
         at = wire.find("\r\ndate: ", at + 1)) {
        wire.replace(at + 8, 29, "DATE");
    }
    return wire;
}

Outcome run_on(Connection& conn, Script script) {
    Outcome out = run_script(std::move(script), conn);
    out.wire = without_dates(std::move(out.wire));
    return out;
}

Outcome run(Script script) {
    Connection conn;
    return run_on(conn, std::move(script));
}

Outcome run_script(Script script, Connection& conn) {
    Outcome out;
    std::size_t next_read = 0;
    std::array<OutputBuffer, 32> pieces;
    auto deliver = [&](bool may_wait) -> bool {
        if (next_read < script.reads.size()) {
            // A read takes what fits; the rest waits for the next read.
            std::string& bytes = script.reads[next_read];
            auto space = conn.read_space();
            std::size_t n = std::min(space.size(), bytes.size());
            std::copy_n(bytes.begin(), n, space.begin());
            conn.on_read(n);
            bytes.erase(0, n);
            if (bytes.empty()) ++next_read;
            return true;
        }
        if (script.eof_at_end) {
            conn.on_eof();
            return true;
        }
        if (!may_wait) {
            conn.on_read_error(std::make_error_code(std::errc::operation_would_block));
            return true;
        }
        return false;  // the client sends nothing more and waits
    };
    for (int steps = 0; steps < 100000; ++steps) {
        switch (conn.next()) {
            case Connection::Next::read:
                if (!deliver(true)) return out;
                break;
            case Connection::Next::drain: deliver(false); break;
            case Connection::Next::handle: {
                const Request& r = conn.request();
                out.requests.push_back(std::string(r.method) + " " + std::string(r.path));
                Response response = script.handler(r);
                if (script.probe && conn.may_probe_read()) {
                    if (script.probe->empty()) {
                        conn.on_eof();
                    } else {
                        conn.on_probe_read(*script.probe);
                    }
                    script.probe.reset();
                }
                if (!conn.ended()) conn.take_response(std::move(response));
                break;
            }
            case Connection::Next::body_chunk: {
                auto chunk = conn.body_stream().read();
                if (chunk.error) {
                    conn.on_body_error(chunk.error);
                } else {
                    conn.on_body_chunk(std::move(chunk.data));
                }
                break;
            }
            case Connection::Next::send_file:
                ADD_FAILURE() << "no body here is read from a file";
                return out;
            case Connection::Next::write: {
                if (script.write_error) {
                    conn.on_write_error(script.write_error);
                    break;
                }
                std::size_t n = conn.output(pieces);
                std::size_t total = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    out.wire.append(pieces[i].data, pieces[i].size);
                    total += pieces[i].size;
                }
                conn.on_written(total);
                break;
            }
            case Connection::Next::close:
                out.shut_down = true;
                out.error = conn.result();
                return out;
            case Connection::Next::end: out.error = conn.result(); return out;
        }
    }
    ADD_FAILURE() << "connection did not settle";
    return out;
}

std::string describe_outcome(const Outcome& o) {
    return o.error ? describe(*o.error) : std::string("ok");
}

const std::string not_found_keep_alive =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\nNot Found";

TEST(Connection, KeepAliveRequestsEndNormallyWhenTheClientCloses) {
    Outcome o = run({.reads = {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(o.wire, not_found_keep_alive + not_found_keep_alive);
    EXPECT_EQ(o.requests, (std::vector<std::string>{"GET /a", "GET /b"}));
    EXPECT_FALSE(o.error) << describe_outcome(o);
}

TEST(Connection, PipelinedRequestsAreAnsweredInOrder) {
    Outcome o =
        run({.reads = {"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(o.requests, (std::vector<std::string>{"GET /1", "GET /2", "GET /3"}));
    EXPECT_EQ(o.wire, not_found_keep_alive + not_found_keep_alive + not_found_keep_alive);
    EXPECT_FALSE(o.error);
}

TEST(Connection, HeadArrivingByteByByteIsServedOnceComplete) {
    std::string head = "\r\n\r\nGET /slow HTTP/1.1\r\nAccept: */*\r\n\r\n";
    Script s;
    for (char c : head) s.reads.emplace_back(1, c);
    Outcome o = run(std::move(s));
    EXPECT_EQ(o.requests, (std::vector<std::string>{"GET /slow"}));
    EXPECT_EQ(o.wire, not_found_keep_alive);
}

TEST(Connection, AHeadInSmallPiecesIsCopiedAFewTimesOnly) {
    std::string head = "GET /slow HTTP/1.1\r\n";
    while (head.size() < 400'000) head += "X-Field: " + std::string(4000, 'v') + "\r\n";
    head += "\r\n";
    Connection conn;
    std::size_t copies = 0;
    const char* expected = nullptr;  // where the next read goes if nothing moved
    std::size_t at = 0;
    for (int steps = 0; steps < 1'000'000 && conn.next() == Connection::Next::read; ++steps) {
        std::span<char> space = conn.read_space();
        if (expected != nullptr && space.data() != expected) ++copies;
        const auto n = std::min<std::size_t>({space.size(), head.size() - at, 10});
        std::copy_n(head.data() + at, n, space.data());
        conn.on_read(n);
        at += n;
        expected = space.data() + n;
    }
    EXPECT_EQ(conn.next(), Connection::Next::handle);
    EXPECT_EQ(at, head.size());
    // The buffer grows by about half its size or more each time.
    EXPECT_LT(copies, 20u);
}

TEST(Connection, ErrorAnswersCloseTheConnection) {
    struct Case {
        const char* name;
        std::string input;
        std::string wire;
        std::string error;
    };
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n";
    const Case cases[] = {
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", bad, "HttpError(Parse(Uri))"},
        {"version", "GET / HTTP/1.2\r\n\r\n", bad, "HttpError(Parse(Version))"},
        {"field", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", bad, "HttpError(Parse(Header(Token)))"},
        {"too long", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\nconnection: close\r\ncontent-length: 0\r\ndate: "
         "DATE\r\n\r\n",
         "HttpError(Parse(UriTooLong))"},
        {"head too large", "GET / HTTP/1.1\r\nA: " + std::string(417792, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\ncontent-length: "
         "0\r\n"
         "date: DATE\r\n\r\n",
         "HttpError(Parse(TooLarge))"},
        {"after a 1.0 request", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nBAD\x01",
         "HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\n"
         "Not Found"
         "HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n",
         "HttpError(Parse(Method))"},
    };
    for (const Case& c : cases) {
        Script s;
        // Feed in pieces no larger than a read.
        for (std::size_t i = 0; i < c.input.size(); i += Connection::read_size) {
            s.reads.push_back(c.input.substr(i, Connection::read_size));
        }
        s.eof_at_end = false;
        Outcome o = run(std::move(s));
        EXPECT_EQ(o.wire, c.wire) << c.name;
        EXPECT_EQ(describe_outcome(o), c.error) << c.name;
        EXPECT_TRUE(o.shut_down) << c.name;
    }
}

TEST(Connection, AHeadNotFinishedInTimeIsAnswered408) {
    struct Case {
        const char* name;
        std::string before;  ///< what arrived before the time ran out
        std::string wire;
    };
    const std::string timed_out =
        "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\ndate: "
        "DATE\r\n\r\n";
    const Case cases[] = {
        {"inside the request line", "GET /a", timed_out},
        {"inside the fields", "GET /a HTTP/1.1\r\nHost: x\r\n", timed_out},
        {"after empty lines", "\r\n\nG", timed_out},
        {"after an exchange", "GET /a HTTP/1.1\r\n\r\nGET /b", not_found_keep_alive + timed_out},
        {"after a 1.0 exchange", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b",
         "HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found"
         "HTTP/1.0 408 Request Timeout\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Connection conn;
        Outcome waiting = run_on(conn, {.reads = {c.before}, .eof_at_end = false});
        EXPECT_TRUE(conn.head_begun()) << c.name;
        conn.on_head_timeout();
        Outcome after = run_on(conn, {.eof_at_end = false});
        EXPECT_EQ(waiting.wire + after.wire, c.wire) << c.name;
        EXPECT_EQ(describe_outcome(after), "HttpError(HeaderTimeout)") << c.name;
        EXPECT_TRUE(after.shut_down) << c.name;
    }
}

TEST(Connection, NoHeadHasBegunUntilARequestLineHas) {
    const std::vector<std::string> cases[] = {{},
                                              {"\r\n"},
                                              {"\r\n\n\r"},
                                              {"GET /a HTTP/1.1\r\n\r\n"},
                                              {"GET /a HTTP/1.1\r\n\r\n", "\r\n"}};
    for (const auto& reads : cases) {
        Connection conn;
        Outcome o = run_on(conn, {.reads = reads, .eof_at_end = false});
        EXPECT_FALSE(conn.head_begun()) << ::testing::PrintToString(reads);
        EXPECT_FALSE(o.error);
    }
}

// A head of `size` bytes or more that is never finished.
std::string unfinished_head(std::size_t size) {
    std::string head = "GET /big HTTP/1.1\r\n";
    while (head.size() < size) head += "X-Field: " + std::string(4000, 'v') + "\r\n";
    return head;
}

// `bytes` in pieces no larger than a read.
std::vector<std::string> in_reads(const std::string& bytes) {
    std::vector<std::string> reads;
    for (std::size_t i = 0; i < bytes.size(); i += Connection::read_size)
        reads.push_back(bytes.substr(i, Connection::read_size));
    return reads;
}

TEST(Connection, UnfinishedHeadsShareOneBudget) {
    const std::string too_large =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\ncontent-length: "
        "0\r\ndate: DATE\r\n\r\n";
    HeadBudget budget(200 * 1024);
    {
        // One large head takes most of the budget...
        Connection first(Version::http11, &budget);
        Outcome held =
            run_on(first, {.reads = in_reads(unfinished_head(100'000)), .eof_at_end = false});
        EXPECT_EQ(held.wire, "");
        EXPECT_FALSE(held.error);
        const std::size_t first_share = budget.in_use();
        EXPECT_GT(first_share, 0u);

        // ...so a second one is refused as too large, as soon as it needs
        // more than the budget has left...
        Connection second(Version::http11, &budget);
        Outcome refused =
            run_on(second, {.reads = in_reads(unfinished_head(100'000)), .eof_at_end = false});
        EXPECT_EQ(refused.wire, too_large);
        EXPECT_EQ(describe_outcome(refused), "HttpError(Parse(TooLarge))");
        EXPECT_LE(budget.in_use(), budget.limit());

        // ...while a head no longer than a read costs nothing of it, however
        // it arrives.
        Connection small(Version::http11, &budget);
        std::string head = "GET /s HTTP/1.1\r\nA: \r\n\r\n";
        head.insert(head.size() - 4, Connection::read_size - head.size(), 'a');
        std::vector<std::string> trickle;
        for (std::size_t i = 0; i < head.size(); i += 100) trickle.push_back(head.substr(i, 100));
        const std::size_t before = budget.in_use();
        Outcome served = run_on(small, {.reads = trickle});
        EXPECT_EQ(served.requests, (std::vector<std::string>{"GET /s"}));
        EXPECT_EQ(budget.in_use(), before);

        // The first head still arrives whole, and its share goes back once
        // its buffer is let go.
        Outcome rest = run_on(first, {.reads = {"\r\n"}});
        EXPECT_EQ(rest.requests, (std::vector<std::string>{"GET /big"}));
        const std::size_t both = budget.in_use();
        first.renew(Version::http11, &budget);
        EXPECT_EQ(budget.in_use(), both - first_share);
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(Connection, Http2PrefaceGetsNoAnswer) {
    Outcome o = run({.reads = {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, .eof_at_end = false});
    EXPECT_EQ(o.wire, "");
    EXPECT_EQ(describe_outcome(o), "HttpError(Parse(VersionH2))");
}

TEST(Connection, EndOfStreamInsideAHeadIsIncomplete) {
    Outcome o = run({.reads = {"GET / HT"}});
    EXPECT_EQ(o.wire, "");
    EXPECT_EQ(describe_outcome(o), "HttpError(IncompleteMessage)");

    Outcome blank = run({.reads = {"\r\n\n\r\n"}});
    EXPECT_FALSE(blank.error) << "empty lines alone are no request";
    Outcome nothing = run({.reads = {}});
    EXPECT_FALSE(nothing.error);
}

TEST(Connection, ClientLeavingWhileTheResponseIsProducedGetsNothing) {
    Outcome o = run({.reads = {"GET /file HTTP/1.1\r\n\r\n"}, .probe = std::string()});
    EXPECT_EQ(o.wire, "");
    EXPECT_EQ(describe_outcome(o), "HttpError(IncompleteMessage)");

    // Bytes that arrive meanwhile are the next request.
    Outcome next = run(
        {.reads = {"GET /1 HTTP/1.1\r\n\r\n"}, .probe = std::string("GET /2 HTTP/1.1\r\n\r\n")});
    EXPECT_EQ(next.requests, (std::vector<std::string>{"GET /1", "GET /2"}));
}

TEST(Connection, KeepAliveRulesOfBothVersions) {
    struct Case {
        const char* name;
        std::string request;
        std::string wire;
        bool closes;  // ends after the response although the client stays
    };
    const Case cases[] = {
        {"1.1 default", "GET / HTTP/1.1\r\n\r\n", not_found_keep_alive, false},
        {"1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found",
         true},
        {"1.1 keep-alive and close", "GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found",
         true},
        {"1.0 default", "GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\nNot Found", true},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found",
         false},
        // RFC 9112 section 6.1: a body framed both ways may have been framed
        // the other way by a proxy in front, which would take the rest for a
        // request of its own. The request after it is never read.
        {"1.1 coding and length",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found",
         true},
        {"1.1 length and coding",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 9\r\ndate: "
         "DATE\r\n\r\nNot Found",
         true},
    };
    for (const Case& c : cases) {
        Outcome o = run({.reads = {c.request}, .eof_at_end = false});
        EXPECT_EQ(o.wire, c.wire) << c.name;
        // A connection that stays open is still waiting when the script ends.
        EXPECT_EQ(o.shut_down, c.closes) << c.name;
        EXPECT_FALSE(o.error) << c.name;
    }
}

TEST(Connection, HeadRequestsGetTheLengthButNoBody) {
    Outcome o = run({.reads = {"HEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(o.wire, "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\n" +
                          not_found_keep_alive);
}

Response file_response(std::string length, std::vector<std::string> chunks,
                       std::error_code fail = {}) {
    Response r;
    r.headers.append("content-length", std::move(length));
    r.body = std::make_unique<ChunkBody>(std::move(chunks), fail);
    return r;
}

TEST(Connection, StreamedBodiesAreFramedByTheirLength) {
    Outcome o = run(
        {.reads = {"GET /f HTTP/1.1\r\nConnection: close\r\n\r\n"}, .handler = [](const Request&) {
             return file_response("10", {"0123", "456", "789"});
         }});
    EXPECT_EQ(o.wire,
              "HTTP/1.1 200 OK\r\ncontent-length: 10\r\nconnection: close\r\ndate: "
              "DATE\r\n\r\n0123456789");
    EXPECT_TRUE(o.shut_down);
    EXPECT_FALSE(o.error);

    Outcome empty = run({.reads = {"GET /e HTTP/1.1\r\n\r\nGET /e HTTP/1.1\r\n\r\n"},
                         .handler = [](const Request&) { return file_response("0", {}); }});
    EXPECT_EQ(empty.wire,
              "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n"
              "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n");
}

TEST(Connection, BodiesThatEndEarlyOrFailEndTheConnection) {
    Outcome shorter = run({.reads = {"GET /f HTTP/1.1\r\n\r\n"}, .handler = [](const Request&) {
                               return file_response("10", {"0123"});
                           }});
    EXPECT_EQ(shorter.wire, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\ndate: DATE\r\n\r\n0123");
    EXPECT_EQ(describe_outcome(shorter), "HttpError(User(BodyWriteAborted), 6 bytes missing)");
    EXPECT_FALSE(shorter.shut_down);

    Outcome longer = run({.reads = {"GET /f HTTP/1.1\r\n\r\n"}, .handler = [](const Request&) {
                              return file_response("3", {"0123", "4"});
                          }});
    EXPECT_EQ(longer.wire, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ndate: DATE\r\n\r\n012");
    EXPECT_FALSE(longer.error);

    Outcome failed =
        run({.reads = {"GET /f HTTP/1.1\r\n\r\n"}, .handler = [](const Request&) {
                 return file_response("10", {"01"}, std::make_error_code(std::errc::io_error));
             }});
    EXPECT_EQ(failed.wire, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\ndate: DATE\r\n\r\n01");
    EXPECT_EQ(failed.error->kind, ErrorKind::user_body);
}

// Whether bytes had followed a head when it was handed over: a body, or a
// request behind it, in the same read.
TEST(Connection, ARequestTellsWhetherBytesFollowedIt) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<bool> followed;
    };
    const Case cases[] = {
        {"alone", {"GET /a HTTP/1.1\r\n\r\n"}, {false}},
        {"pipelined", {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"}, {true, false}},
        {"one at a time", {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}, {false, false}},
        {"with its body", {"GET /a HTTP/1.1\r\ncontent-length: 2\r\n\r\nxy"}, {true}},
        {"before its body", {"GET /a HTTP/1.1\r\ncontent-length: 2\r\n\r\n", "xy"}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> seen;
        run({.reads = c.reads, .handler = [&seen](const Request& r) {
                 seen.push_back(r.followed);
                 return not_found(r);
             }});
        EXPECT_EQ(seen, c.followed);
    }
}

// An answer that could not be made ends the connection with its failure:
// not a byte of it goes out, for GET and HEAD, whatever it carries and
// whatever was asked for behind it.
TEST(Connection, AFailedAnswerSendsNothingAndEndsTheConnection) {
    const auto failed = [](const Request&) {
        Response r = status_response(200, "a page");
        r.headers.append("content-length", "6");
        r.failure = std::make_error_code(std::errc::not_enough_memory);
        return r;
    };
    for (const std::string head : {"GET /d/ HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
                                   "HEAD /d/ HTTP/1.1\r\n\r\n", "GET /d/ HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(head);
        Outcome out = run({.reads = {head}, .eof_at_end = false, .handler = failed});
        EXPECT_EQ(out.wire, "");
        EXPECT_EQ(out.requests.size(), 1u);
        EXPECT_FALSE(out.shut_down);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->kind, ErrorKind::user_body);
        EXPECT_EQ(out.error->os_error, std::make_error_code(std::errc::not_enough_memory));
    }
}

TEST(Connection, UnreadBodiesAreDiscarded) {
    // Complete bodies leave the connection reusable; the next request is
    // never read from a body.
    Outcome length =
        run({.reads = {"POST /p HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n"
                       "GET /y HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(length.requests, (std::vector<std::string>{"POST /p", "GET /y"}));

    Outcome chunked =
        run({.reads = {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\nGET /y HTTP/1.1\r\n\r\n"}});
    EXPECT_EQ(chunked.requests, (std::vector<std::string>{"POST /p", "GET /y"}));
    EXPECT_EQ(chunked.wire, not_found_keep_alive + not_found_keep_alive);

    // A body still on its way: answered without a connection field, then
    // the connection closes.
    Outcome partial = run(
        {.reads = {"POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"}, .eof_at_end = false});
    EXPECT_EQ(partial.wire, not_found_keep_alive);
    EXPECT_TRUE(partial.shut_down);
    EXPECT_FALSE(partial.error);

    // A broken chunked body ends reading; the error is not the connection's.
    Outcome broken = run({.reads = {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
                          .eof_at_end = false});
    EXPECT_EQ(broken.wire, not_found_keep_alive);
    EXPECT_TRUE(broken.shut_down);
    EXPECT_FALSE(broken.error);

    // A request line where a trailer field belongs is not a field: the body
    // is broken, and the line is never served as a request.
    Outcome smuggled = run({.reads = {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "0\r\nGET /hidden HTTP/1.1\r\n\r\n"},
                            .eof_at_end = false});
    EXPECT_EQ(smuggled.requests, (std::vector<std::string>{"POST /p"}));
    EXPECT_EQ(smuggled.wire, not_found_keep_alive);
    EXPECT_TRUE(smuggled.shut_down);

    // Expecting 100-continue never gets the interim answer here.
    Outcome expect =
        run({.reads = {"PUT /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
             .eof_at_end = false});
    EXPECT_EQ(expect.wire, not_found_keep_alive);
    EXPECT_TRUE(expect.shut_down);
}

TEST(Connection, WriteFailureEndsTheConnection) {
    Outcome o = run({.reads = {"GET / HTTP/1.1\r\n\r\n"},
                     .write_error = std::make_error_code(std::errc::broken_pipe)});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ErrorKind::body_write);
}

TEST(Connection, BodyChunksAreQueuedWithinLimits) {
    // A fast body never queues more than the limits allow between writes.
    Connection conn;
    auto space = conn.read_space();
    std::string req = "GET / HTTP/1.1\r\n\r\n";
    std::copy(req.begin(), req.end(), space.begin());
    conn.on_read(req.size());
    ASSERT_EQ(conn.next(), Connection::Next::handle);
    conn.take_response(
        file_response("1000000", std::vector<std::string>(300, std::string(3333, 'x'))));
    int chunks_before_write = 0;
    for (;;) {
        auto step = conn.next();
        if (step == Connection::Next::write) break;
        ASSERT_EQ(step, Connection::Next::body_chunk);
        conn.on_body_chunk(conn.body_stream().read().data);
        ++chunks_before_write;
    }
    EXPECT_LE(chunks_before_write, static_cast<int>(Connection::max_queued_chunks));
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

/// A body that claims an open file, as file responses do.
class FileLikeBody final : public BodyStream {
public:
    Chunk read() override { return {}; }
    int file_descriptor() const override { return 7; }
};

TEST(Connection, FileBodiesAreSentFromTheFileAfterTheHead) {
    auto start = [](Connection& conn, std::string length) {
        auto space = conn.read_space();
        std::string req = "GET /f HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n";
        std::copy(req.begin(), req.end(), space.begin());
        conn.on_read(req.size());
        EXPECT_EQ(conn.next(), Connection::Next::handle);
        Response r;
        r.headers.append("content-length", std::move(length));
        r.body = std::make_unique<FileLikeBody>();
        conn.take_response(std::move(r));
        EXPECT_EQ(conn.next(), Connection::Next::write);
        EXPECT_TRUE(conn.file_follows());
        std::array<OutputBuffer, 4> pieces;
        std::size_t n = conn.output(pieces);
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += pieces[i].size;
        conn.on_written(total);
        EXPECT_EQ(conn.next(), Connection::Next::send_file);
    };

    Connection whole;
    start(whole, "100");
    EXPECT_EQ(whole.file_remaining(), 100u);
    EXPECT_EQ(whole.file_sent(), 0u);
    whole.on_file_sent(60);
    EXPECT_EQ(whole.next(), Connection::Next::send_file);
    EXPECT_EQ(whole.file_remaining(), 40u);
    EXPECT_EQ(whole.file_sent(), 60u);
    whole.on_file_sent(40);
    // The next pipelined request follows at once.
    EXPECT_EQ(whole.next(), Connection::Next::handle);
    EXPECT_EQ(whole.request().path, "/g");

    Connection cut;
    start(cut, "100");
    EXPECT_EQ(cut.file_sent(), 0u) << "each body starts at its beginning";
    cut.on_file_sent(30);
    cut.on_body_chunk({});  // the file ended early
    EXPECT_EQ(cut.next(), Connection::Next::end);
    ASSERT_TRUE(cut.result());
    EXPECT_EQ(describe(*cut.result()), "HttpError(User(BodyWriteAborted), 70 bytes missing)");
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

/// Sets its flag when it ends.
class FlagHold final : public BodyHold {
public:
    explicit FlagHold(bool& ended) : ended_(ended) {}
    ~FlagHold() override { ended_ = true; }

private:
    bool& ended_;
};

// The bytes are the answer's own, or bytes that only the hold keeps alive.
TEST(Connection, ACompleteBodyKeepsItsHoldUntilItsBytesAreGone) {
    const std::string held(1000, 'x');
    for (const bool view : {false, true}) {
        SCOPED_TRACE(view ? "bytes kept by the hold" : "owned bytes");
        // Takes a 1000-byte answer with a hold to `request`, then writes
        // `first` bytes of the output.
        auto start = [&](Connection& conn, std::string request, bool& ended, std::size_t first) {
            auto space = conn.read_space();
            std::copy(request.begin(), request.end(), space.begin());
            conn.on_read(request.size());
            EXPECT_EQ(conn.next(), Connection::Next::handle);
            Response r;
            if (view) {
                r.body = StaticBody{held};
            } else {
                r.body = std::string(1000, 'x');
            }
            r.hold = std::make_unique<FlagHold>(ended);
            conn.take_response(std::move(r));
            if (first > 0) {
                EXPECT_EQ(conn.next(), Connection::Next::write);
                conn.on_written(first);
            }
        };

        {
            bool ended = false;
            Connection conn;
            start(conn, "GET / HTTP/1.1\r\n\r\n", ended, 100);
            EXPECT_FALSE(ended) << "most of the body is still to be written";
            EXPECT_EQ(conn.next(), Connection::Next::write);
            std::array<OutputBuffer, 4> pieces;
            std::size_t n = conn.output(pieces);
            std::size_t left = 0;
            for (std::size_t i = 0; i < n; ++i) left += pieces[i].size;
            conn.on_written(left - 1);
            EXPECT_FALSE(ended) << "one byte is still to be written";
            conn.on_written(1);
            EXPECT_TRUE(ended);
        }
        {
            bool ended = false;
            Connection conn;
            start(conn, "HEAD / HTTP/1.1\r\n\r\n", ended, 0);
            EXPECT_TRUE(ended) << "a HEAD answer drops the body at once";
        }
        {
            bool ended = false;
            Connection conn;
            start(conn, "GET / HTTP/1.1\r\n\r\n", ended, 100);
            conn.on_write_error(std::make_error_code(std::errc::connection_reset));
            EXPECT_TRUE(ended) << "a failed write drops what is left";
        }
        {
            bool ended = false;
            {
                Connection conn;
                start(conn, "GET / HTTP/1.1\r\n\r\n", ended, 100);
                conn.on_read_error(std::make_error_code(std::errc::connection_reset));
                EXPECT_EQ(conn.next(), Connection::Next::end);
            }
            EXPECT_TRUE(ended) << "an ended connection lets its body go";
        }
    }
}

// A small complete body leaves in one buffer with its head, which the
// socket takes more cheaply than two; a larger one stays a buffer of its
// own. Either way the bytes are the same.
TEST(Connection, SmallCompleteBodiesShareTheHeadsBuffer) {
    struct Case {
        std::size_t size;
        bool fixed;  ///< bytes that live for the whole process
        std::size_t buffers;
    } cases[] = {{9, false, 1}, {4096, false, 1}, {4097, false, 2}, {9, true, 1}, {5000, true, 2}};
    const std::string text(5000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.fixed ? " fixed bytes" : " bytes"));
        Connection conn;
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        auto space = conn.read_space();
        std::copy(request.begin(), request.end(), space.begin());
        conn.on_read(request.size());
        ASSERT_EQ(conn.next(), Connection::Next::handle);
        const std::string_view body = std::string_view(text).substr(0, c.size);
        Response r;
        if (c.fixed) {
            r.body = StaticBody{body};
        } else {
            r.body = std::string(body);
        }
        conn.take_response(std::move(r));
        ASSERT_EQ(conn.next(), Connection::Next::write);
        EXPECT_EQ(conn.output_count(), c.buffers);
        std::array<OutputBuffer, 4> pieces;
        std::string wire;
        for (std::size_t i = 0, n = conn.output(pieces); i < n; ++i)
            wire.append(pieces[i].data, pieces[i].size);
        EXPECT_EQ(without_dates(wire),
                  "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(c.size) +
                      "\r\ndate: DATE\r\n\r\n" + std::string(body));
    }
}

// A renewed connection keeps buffers only: whatever its earlier life left
// behind, it answers every client exactly as a new one would.
TEST(Connection, RenewedConnectionsBehaveAsNewOnes) {
    const std::string big_field = "X-Big: " + std::string(20000, 'b') + "\r\n";
    auto streamed = [](const Request&) {
        Response r;
        r.status = 200;
        r.body = std::make_unique<ChunkBody>(std::vector<std::string>{"one", "two"});
        return r;
    };
    struct Life {
        const char* name;
        Script script;
    };
    Life lives[] = {
        {"idle after an exchange", {.reads = {"GET /a HTTP/1.1\r\n\r\n"}, .eof_at_end = false}},
        {"bad request", {.reads = {"GET /a HTTP/1.1\r\nBad Field\r\n\r\n"}}},
        {"large head, cut off",
         {.reads = {"GET /a HTTP/1.1\r\n" + big_field}, .eof_at_end = false}},
        {"body unread",
         {.reads = {"POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n12"}, .eof_at_end = false}},
        {"write failed mid-body",
         {.reads = {"GET /a HTTP/1.1\r\n\r\n"},
          .handler = streamed,
          .write_error = std::make_error_code(std::errc::broken_pipe)}},
        {"1.0 request", {.reads = {"GET /a HTTP/1.0\r\n\r\n"}}},
    };
    std::vector<Script> clients = {
        {.reads = {"GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n"}, .handler = streamed},
        {.reads = {"BAD\r\n\r\n"}},
        {.reads = {"GET /z HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /w HTTP/1.0\r\n\r\n"}},
    };
    for (Life& life : lives) {
        for (Version version : {Version::http10, Version::http11}) {
            for (const Script& client : clients) {
                Connection used;
                run_on(used, life.script);
                used.renew(version);
                Connection fresh(version);
                Outcome renewed = run_on(used, client);
                Outcome expected = run_on(fresh, client);
                EXPECT_EQ(renewed.wire, expected.wire) << life.name;
                EXPECT_EQ(renewed.requests, expected.requests) << life.name;
                EXPECT_EQ(describe_outcome(renewed), describe_outcome(expected)) << life.name;
                EXPECT_EQ(renewed.shut_down, expected.shut_down) << life.name;
                EXPECT_FALSE(expected.requests.empty() && expected.wire.empty()) << life.name;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::http
