#include "http/response_writer.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

// Handed to the writer through HeadContext, so the date line does not depend on the clock and
// whole heads can be compared byte for byte. The text must stay the same as the one inside DATE.
constexpr std::string_view fixed_date = "Thu, 01 Jan 1970 00:00:00 GMT";
// A macro, so that it joins the literals of the expected heads.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DATE "date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"

// A stream body is never read while a head is written.
class UnreadStream final : public BodyStream {
public:
    Chunk read() override {
        // Records a failure without stopping, so the function still has to return a chunk.
        ADD_FAILURE() << "a head must not read the body";
        return {};
    }
};

// Names a body instead of holding one. Rows are copied out of a braced list into a vector, and a
// stream body is built from a unique_ptr, which cannot be copied. The two empty kinds differ from
// none: they are complete bodies that happen to have zero bytes, and the writer must treat them
// like no body.
enum class BodyCase { none, text, empty_text, static_text, empty_static, stream };

// Builds a fresh body on each call. Only text and static_text use bytes; the other kinds ignore
// it. The views in the tables point at string literals, so they stay valid for as long as any
// Response built from them.
Body make_body(BodyCase kind, std::string_view bytes) {
    switch (kind) {
        case BodyCase::none: return EmptyBody{};
        case BodyCase::text: return std::string(bytes);
        case BodyCase::empty_text: return std::string();
        case BodyCase::static_text: return StaticBody{bytes};
        case BodyCase::empty_static: return StaticBody{};
        case BodyCase::stream: return std::make_unique<UnreadStream>();
    }
    // Reached only if kind holds a value outside the enumerators; it gives every path a return
    // value.
    return EmptyBody{};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The defaults describe a plain 200 to an HTTP/1.1 peer with no fields and no body, so a row names
// only what differs. Rows use designated initializers, which must follow declaration order: moving
// a member here breaks rows that set it together with its neighbours.
struct Exchange {
    // Connection side.
    Version peer = Version::http11;
    bool keep_alive_disabled = false;
    bool head = false;
    // Handler side.
    std::uint16_t status = 200;
    // The version the handler put on the response, separate from the peer's. With a 1.0 peer both
    // combinations give an HTTP/1.0 status line, but an http11 response is announced as
    // "connection: keep-alive", while an http10 response without a connection field gets no such
    // line and ends the connection.
    Version version = Version::http11;
    // Appended in this order, and names may repeat; several rows depend on both.
    Fields fields{};
    BodyCase body = BodyCase::none;
    std::string_view bytes{};
    // Asks for the content-length line directly after the status line, ahead of the handler's
    // fields. It has no effect on a stream without a length field of its own, since only a
    // complete body has a known size.
    bool length_leads = false;
};

// Rows fill this by position, so the member order is part of every table. The defaults fit a
// length-framed answer on a connection that stays open, which is why such rows stop after the
// length.
struct Expected {
    std::string_view wire{};  // empty when cancelled
    Framing framing = Framing::length;
    // Body bytes that will really be sent, not the number in the content-length line. The 404 to
    // HEAD shows "content-length: 9" on the wire but expects 0 here, and a three-byte body under a
    // handler's "100" expects 3.
    std::uint64_t length = 0;
    // Kept apart from keep_alive_disabled because they can differ: a close token in the handler's
    // connection field makes this true while the flag stays false.
    bool last_response = false;
    bool keep_alive_disabled = false;
    bool cancelled = false;
};

// Keeps the Response beside the outcome and the buffer so that a test can inspect what the writer
// did to it.
struct Written {
    HeadOutcome outcome;
    std::string out;
    Response response;
};

// Writes after bytes already in the buffer, as the connection's send buffer
// would hold them, to show the writer appends and rolls back to that point.
constexpr std::string_view earlier = "earlier bytes|";

Written write(const Exchange& x) {
    Written w;
    w.response.status = x.status;
    w.response.version = x.version;
    // Repeated names must reach the writer as separate values, since the rows on joined connection
    // values and conflicting lengths rely on them.
    for (const auto& [name, value] : x.fields) w.response.headers.append(name, value);
    w.response.body = make_body(x.body, x.bytes);
    w.response.length_leads = x.length_leads;
    const HeadContext context{.peer_version = x.peer,
                              .keep_alive_disabled = x.keep_alive_disabled,
                              .head_request = x.head,
                              .date = fixed_date};
    // Has to come before the call; filling the buffer afterwards would wipe the head and hide a
    // writer that clears its output.
    w.out = earlier;
    w.outcome = write_response_head(w.response, context, w.out);
    return w;
}

struct HeadRow {
    const char* name;
    Exchange in;
    Expected expected;
};

// Checks every row even after a mismatch, since all the expectations are non-fatal.
void check(const std::vector<HeadRow>& rows) {
    for (const HeadRow& row : rows) {
        // Adds the row's name to any failure below, which would otherwise show only this shared
        // function's line.
        SCOPED_TRACE(row.name);
        const Written w = write(row.in);
        const Expected& e = row.expected;
        // Compared before the cancelled test on purpose. A cancelled row has an empty wire, so
        // this demands that the buffer is back to exactly the earlier bytes, with no half-written
        // head left behind.
        EXPECT_EQ(w.out, std::string(earlier) + std::string(e.wire));
        EXPECT_EQ(w.outcome.cancelled, e.cancelled);
        // The remaining outcome members are not compared for a cancelled head, so those rows need
        // not state them.
        if (e.cancelled) continue;
        EXPECT_EQ(w.outcome.framing, e.framing);
        // The length matters only under length framing; for chunked and close-delimited rows the
        // value in Expected is ignored.
        if (e.framing == Framing::length) {
            EXPECT_EQ(w.outcome.length, e.length);
        }
        EXPECT_EQ(w.outcome.last_response, e.last_response);
        EXPECT_EQ(w.outcome.keep_alive_disabled, e.keep_alive_disabled);
    }
}

// Short names for the two body kinds the tables use most.
constexpr auto stream = BodyCase::stream;
constexpr auto text = BodyCase::text;

// Covers how the body kind picks the framing on an HTTP/1.1 connection. A length from a handler's
// field is written at that field's place, before "connection: close", while a length the writer
// adds itself comes after it; two rows with keep-alive disabled show both orders. A HEAD answer
// shows a length only if it is known from a complete, non-empty body or a field, so an empty body
// gives no "content-length: 0" there.
TEST(WriteResponseHead, HandlerResponses) {
    check({
        {"404 on a kept-alive connection",
         {.status = 404, .body = text, .bytes = "Not Found"},
         {"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n" DATE "\r\n", Framing::length, 9}},
        {"the same answer to HEAD: length shown, no body",
         {.head = true, .status = 404, .body = text, .bytes = "Not Found"},
         {"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n" DATE "\r\n", Framing::length, 0}},
        {"file stream with known length, keep-alive disabled",
         {.keep_alive_disabled = true, .fields = {{"content-length", "1234"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\nconnection: close\r\n" DATE "\r\n",
          Framing::length, 1234, true, true}},
        {"complete body, keep-alive disabled: connection line first",
         {.keep_alive_disabled = true, .body = text, .bytes = "<html>"},
         {"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 6\r\n" DATE "\r\n",
          Framing::length, 6, true, true}},
        {"static complete body",
         {.body = BodyCase::static_text, .bytes = "body"},
         {"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n" DATE "\r\n", Framing::length, 4}},
        {"no body",
         {.body = BodyCase::none},
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0}},
        {"empty file as an empty stream with length 0",
         {.fields = {{"content-length", "0"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0}},
        {"complete body of zero bytes counts as empty",
         {.body = BodyCase::empty_text},
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0}},
        {"static body of zero bytes counts as empty",
         {.body = BodyCase::empty_static},
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0}},
        {"stream without length is chunked",
         {.body = stream},
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n" DATE "\r\n", Framing::chunked}},
        {"stream without length to HEAD: no framing field",
         {.head = true, .body = stream},
         {"HTTP/1.1 200 OK\r\n" DATE "\r\n", Framing::length, 0}},
        {"empty body to HEAD: no framing field",
         {.head = true},
         {"HTTP/1.1 200 OK\r\n" DATE "\r\n", Framing::length, 0}},
        {"status without a phrase",
         {.status = 299, .body = text, .bytes = "x"},
         {"HTTP/1.1 299 <none>\r\ncontent-length: 1\r\n" DATE "\r\n", Framing::length, 1}},
    });
}

// 204 and 304 send no body whatever the handler supplied, and the writer adds no framing line for
// them. A length field from the handler is still written for 304: "content-length: 50" appears
// while the outcome's length is 0.
TEST(WriteResponseHead, NoContentStatuses) {
    check({
        {"204 with a complete body: no length field, no body",
         {.status = 204, .body = text, .bytes = "dropped"},
         {"HTTP/1.1 204 No Content\r\n" DATE "\r\n", Framing::length, 0}},
        {"304 with no body",
         {.status = 304},
         {"HTTP/1.1 304 Not Modified\r\n" DATE "\r\n", Framing::length, 0}},
        {"204 with a stream: not chunked",
         {.status = 204, .body = stream},
         {"HTTP/1.1 204 No Content\r\n" DATE "\r\n", Framing::length, 0}},
        {"304 keeps a handler's length field but sends nothing",
         {.status = 304, .fields = {{"content-length", "50"}}, .body = stream},
         {"HTTP/1.1 304 Not Modified\r\ncontent-length: 50\r\n" DATE "\r\n", Framing::length, 0}},
    });
}

TEST(WriteResponseHead, ErrorAnswers) {
    const Exchange on11{.keep_alive_disabled = true};
    auto with_status = [](Exchange x, std::uint16_t status) {
        x.status = status;
        return x;
    };
    Exchange on10 = on11;
    on10.peer = Version::http10;
    check({
        {"400 on an HTTP/1.1 peer",
         with_status(on11, 400),
         {"HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n" DATE "\r\n",
          Framing::length, 0, true, true}},
        {"414 on an HTTP/1.1 peer",
         with_status(on11, 414),
         {"HTTP/1.1 414 URI Too Long\r\nconnection: close\r\ncontent-length: 0\r\n" DATE "\r\n",
          Framing::length, 0, true, true}},
        {"431 on an HTTP/1.1 peer",
         with_status(on11, 431),
         {"HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\n"
          "content-length: 0\r\n" DATE "\r\n",
          Framing::length, 0, true, true}},
        {"400 after an HTTP/1.0 request: no connection field",
         with_status(on10, 400),
         {"HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0, true,
          true}},
    });
}

TEST(WriteResponseHead, KeepAliveByPeerVersion) {
    constexpr auto v10 = Version::http10;
    check({
        {"1.0 peer, keep-alive allowed: announced",
         {.peer = v10, .body = text, .bytes = "ok"},
         {"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n" DATE "\r\n",
          Framing::length, 2}},
        {"1.0 peer, keep-alive disabled: no connection line",
         {.peer = v10, .keep_alive_disabled = true, .body = text, .bytes = "ok"},
         {"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n" DATE "\r\n", Framing::length, 2, true, true}},
        {"1.0 peer, 1.0 response: keep-alive becomes disabled",
         {.peer = v10, .version = v10, .body = text, .bytes = "ok"},
         {"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n" DATE "\r\n", Framing::length, 2, true, true}},
        {"1.0 peer, response already says keep-alive: kept as written",
         {.peer = v10,
          .version = v10,
          .fields = {{"connection", "Keep-Alive"}},
          .body = text,
          .bytes = "ok"},
         {"HTTP/1.0 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 2\r\n" DATE "\r\n",
          Framing::length, 2}},
        {"1.0 peer, stream without length: close-delimited",
         {.peer = v10, .keep_alive_disabled = true, .body = stream},
         {"HTTP/1.0 200 OK\r\n" DATE "\r\n", Framing::close_delimited, 0, true, true}},
        {"1.0 peer, stream without length, keep-alive allowed: still close-delimited",
         {.peer = v10, .body = stream},
         {"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\n" DATE "\r\n", Framing::close_delimited}},
        {"1.0 peer, stream with length",
         {.peer = v10,
          .keep_alive_disabled = true,
          .fields = {{"content-length", "3"}},
          .body = stream},
         {"HTTP/1.0 200 OK\r\ncontent-length: 3\r\n" DATE "\r\n", Framing::length, 3, true, true}},
        {"1.1 peer, handler connection field keeps its place and loses its values",
         {.keep_alive_disabled = true,
          .fields = {{"x-a", "1"}, {"connection", "upgrade"}, {"connection", "foo"}, {"x-b", "2"}},
          .body = text,
          .bytes = "ok"},
         {"HTTP/1.1 200 OK\r\nx-a: 1\r\nconnection: close\r\nx-b: 2\r\ncontent-length: 2\r\n" DATE
          "\r\n",
          Framing::length, 2, true, true}},
        {"handler connection values joined, close token ends the connection",
         {.fields = {{"connection", "Keep-Alive"}, {"connection", "x, CLOSE"}}},
         {"HTTP/1.1 200 OK\r\nconnection: Keep-Alive, x, CLOSE\r\ncontent-length: 0\r\n" DATE
          "\r\n",
          Framing::length, 0, true, false}},
        {"a token merely containing close does not end the connection",
         {.fields = {{"connection", "closed, x-close"}}},
         {"HTTP/1.1 200 OK\r\nconnection: closed, x-close\r\ncontent-length: 0\r\n" DATE "\r\n",
          Framing::length, 0}},
    });
}

TEST(WriteResponseHead, HandlerLengthAndDateFields) {
    check({
        {"complete body: first length written unchanged, real size frames",
         {.fields = {{"content-length", "100"}, {"content-length", "200"}},
          .body = text,
          .bytes = "abc"},
         {"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n" DATE "\r\n", Framing::length, 3}},
        {"stream: a repeated equal length is dropped",
         {.fields = {{"content-length", "1234"}, {"content-length", "01234"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n" DATE "\r\n", Framing::length, 1234}},
        {"stream: largest 64-bit length",
         {.fields = {{"content-length", "18446744073709551615"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n" DATE "\r\n",
          Framing::length, std::numeric_limits<std::uint64_t>::max()}},
        {"empty body: handler length dropped",
         {.fields = {{"content-length", "1234"}}},
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" DATE "\r\n", Framing::length, 0}},
        {"empty body to HEAD: handler length written",
         {.head = true, .fields = {{"content-length", "1234"}}},
         {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n" DATE "\r\n", Framing::length, 0}},
        {"stream to HEAD: length shown, nothing sent",
         {.head = true, .fields = {{"content-length", "1234"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n" DATE "\r\n", Framing::length, 0}},
        {"handler date replaces the automatic one",
         {.fields = {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
         {"HTTP/1.1 200 OK\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\ncontent-length: 0\r\n\r\n",
          Framing::length, 0}},
        {"leading length: first, before the connection's field and the handler's",
         {.peer = Version::http10,
          .fields = {{"x-a", "1"}},
          .body = text,
          .bytes = "abc",
          .length_leads = true},
         {"HTTP/1.0 200 OK\r\ncontent-length: 3\r\nx-a: 1\r\nconnection: keep-alive\r\n" DATE
          "\r\n",
          Framing::length, 3}},
        {"leading length: a closing connection's field follows it",
         {.keep_alive_disabled = true, .body = text, .bytes = "abc", .length_leads = true},
         {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: close\r\n" DATE "\r\n",
          Framing::length, 3, true, true}},
        {"leading length: a length field beside it is left out",
         {.fields = {{"content-length", "100"}, {"x-a", "1"}},
          .body = text,
          .bytes = "abc",
          .length_leads = true},
         {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\nx-a: 1\r\n" DATE "\r\n", Framing::length, 3}},
        {"leading length to HEAD: shown, nothing sent",
         {.head = true, .body = text, .bytes = "abc", .length_leads = true},
         {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n" DATE "\r\n", Framing::length, 0}},
        {"leading length of a stream: only a field frames it",
         {.fields = {{"content-length", "7"}}, .body = stream, .length_leads = true},
         {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n" DATE "\r\n", Framing::length, 7}},
        {"ordinary fields: one line per value, in field order",
         {.fields = {{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}}, .body = text, .bytes = "z"},
         {"HTTP/1.1 200 OK\r\nx-a: 1\r\nx-a: 3\r\nx-b: 2\r\ncontent-length: 1\r\n" DATE "\r\n",
          Framing::length, 1}},
    });
}

TEST(WriteResponseHead, TransferEncodingFields) {
    check({
        {"chunked appended after another coding",
         {.fields = {{"transfer-encoding", "gzip"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n" DATE "\r\n", Framing::chunked}},
        {"values joined; chunked already last",
         {.fields = {{"transfer-encoding", "gzip"}, {"transfer-encoding", "Chunked"}},
          .body = stream},
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n" DATE "\r\n", Framing::chunked}},
        {"chunked not last gets it appended",
         {.fields = {{"transfer-encoding", "chunked, gzip"}}, .body = text, .bytes = "abc"},
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked, gzip, chunked\r\n" DATE "\r\n",
          Framing::chunked}},
        {"dropped towards HEAD",
         {.head = true, .fields = {{"transfer-encoding", "chunked"}}, .body = stream},
         {"HTTP/1.1 200 OK\r\n" DATE "\r\n", Framing::length, 0}},
        {"dropped for 304",
         {.status = 304, .fields = {{"transfer-encoding", "chunked"}}, .body = stream},
         {"HTTP/1.1 304 Not Modified\r\n" DATE "\r\n", Framing::length, 0}},
        {"dropped in an HTTP/1.0 response",
         {.peer = Version::http10,
          .keep_alive_disabled = true,
          .fields = {{"transfer-encoding", "chunked"}},
          .body = stream},
         {"HTTP/1.0 200 OK\r\n" DATE "\r\n", Framing::close_delimited, 0, true, true}},
    });
}

// Covers fields that leave the end of the body ambiguous. A stream's length must be a plain
// decimal number that fits 64 bits, and repeated ones must agree: 5 then 6 cancels, as does 5 then
// "5x". A length together with transfer-encoding cancels in either order, even for a complete
// body. The last row fails only after x-a has been written, so it exercises the rollback past
// finished lines.
TEST(WriteResponseHead, ConflictingFramingCancels) {
    // The wire stays empty, so check() expects nothing beyond the earlier bytes.
    const Expected cancelled{.cancelled = true};
    check({
        {"stream length not a number",
         {.fields = {{"content-length", "12abc"}}, .body = stream},
         cancelled},
        {"stream length negative",
         {.fields = {{"content-length", "-1"}}, .body = stream},
         cancelled},
        {"stream length empty", {.fields = {{"content-length", ""}}, .body = stream}, cancelled},
        {"stream length beyond 64 bits",
         {.fields = {{"content-length", "18446744073709551616"}}, .body = stream},
         cancelled},
        {"stream with two different lengths",
         {.fields = {{"content-length", "5"}, {"content-length", "6"}}, .body = stream},
         cancelled},
        {"second stream length not a number",
         {.fields = {{"content-length", "5"}, {"content-length", "5x"}}, .body = stream},
         cancelled},
        {"transfer-encoding after a written length",
         {.fields = {{"content-length", "3"}, {"transfer-encoding", "chunked"}},
          .body = text,
          .bytes = "abc"},
         cancelled},
        {"length after a written transfer-encoding",
         {.fields = {{"transfer-encoding", "chunked"}, {"content-length", "3"}}, .body = stream},
         cancelled},
        {"cancelled after other lines were written, keep-alive disabled",
         {.keep_alive_disabled = true,
          .fields = {{"x-a", "1"}, {"content-length", "5"}, {"content-length", "6"}},
          .body = stream},
         cancelled},
    });
}

// The writer edits the Response it is given: the default HTTP/1.1 version is lowered to the
// peer's, and the keep-alive it announces becomes a real header entry.
TEST(WriteResponseHead, AdjustsTheResponse) {
    Exchange x{.peer = Version::http10, .fields = {{"x-a", "1"}}};
    Written w = write(x);
    EXPECT_EQ(w.response.version, Version::http10);
    const HeaderMap::Entry connection{"connection", "keep-alive"};
    // Fatal, unlike the other checks, because the next line indexes the second entry. A count of
    // exactly two also shows that the automatic content-length and date are written to the buffer
    // without being added to the headers.
    ASSERT_EQ(w.response.headers.entries().size(), 2u);
    EXPECT_EQ(w.response.headers.entries()[1], connection);
}

TEST(ReasonPhrase, Table) {
    struct Row {
        std::uint16_t status;
        std::string_view phrase;
    };
    // Mixes codes that have a phrase with nearby ones that do not, such as 418 and 419 or 511 and
    // 509, plus 0 and 999. The phrases are fixed wire text, so spelling counts: 203 has no hyphen,
    // while 207 has one.
    const Row rows[] = {
        {100, "Continue"},
        {102, "Processing"},
        {103, "<none>"},
        {200, "OK"},
        {203, "Non Authoritative Information"},
        {207, "Multi-Status"},
        {226, "IM Used"},
        {306, "<none>"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {418, "I'm a teapot"},
        {419, "<none>"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {427, "<none>"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {505, "HTTP Version Not Supported"},
        {509, "<none>"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
        {999, "<none>"},
        {0, "<none>"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(reason_phrase(row.status), row.phrase) << row.status;
    }
}

// Complements the sampled table: a phrase added or lost for a code not listed there still changes
// the total. Giving another code a phrase means updating this number.
TEST(ReasonPhrase, ExactlySixtyOneCodesHaveAPhrase) {
    int named = 0;
    // Goes through 0 to 999, every value of up to three digits, so phrases outside the usual 100
    // to 599 range would be counted too.
    for (std::uint16_t status = 0; status < 1000; ++status) {
        if (reason_phrase(status) != "<none>") ++named;
    }
    EXPECT_EQ(named, 61);
}

// A chunk's size line is hexadecimal without leading zeros or a "0x" prefix. For example 417792 is
// 6 * 65536 + 6 * 4096, which gives "66000".
TEST(ChunkPrefix, UpperCaseHexAndLineEnd) {
    struct Row {
        std::size_t size;
        std::string_view expected;
    };
    // The sizes cover one digit, the first letter digit, inner and trailing zeros, and the longest
    // result. The sixteen F digits of the last row assume a 64-bit size_t.
    const Row rows[] = {
        {1, "1\r\n"},
        {10, "A\r\n"},
        {255, "FF\r\n"},
        {4096, "1000\r\n"},
        {417792, "66000\r\n"},
        {0xABCDEF, "ABCDEF\r\n"},
        {std::numeric_limits<std::size_t>::max(), "FFFFFFFFFFFFFFFF\r\n"},
    };
    for (const Row& row : rows) {
        // Starts with the end of a previous chunk in the buffer, so the comparison also proves
        // that the prefix is appended and adds no extra line end before itself.
        std::string out = "data\r\n";
        append_chunk_prefix(out, row.size);
        EXPECT_EQ(out, "data\r\n" + std::string(row.expected)) << row.size;
    }
}

}  // namespace
}  // namespace tarnwick::http
