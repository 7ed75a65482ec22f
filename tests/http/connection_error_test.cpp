#include "http/connection_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/os_error.hpp"

namespace tarnwick::http {
namespace {

ConnectionError of_kind(ErrorKind kind) {
    ConnectionError error;
    error.kind = kind;
    return error;
}

ConnectionError parse(ParseError e) {
    ConnectionError error = of_kind(ErrorKind::parse);
    error.parse_error = e;
    return error;
}

ConnectionError with_os(ErrorKind kind, int code) {
    ConnectionError error = of_kind(kind);
    error.os_error = os_error(code);
    return error;
}

#if defined(_WIN32)
std::string cause(int code) { return detailed_error_text(os_error(code)); }
#endif

ConnectionError missing(std::uint64_t bytes) {
    ConnectionError error = of_kind(ErrorKind::user_body_write_aborted);
    error.missing_bytes = bytes;
    return error;
}

TEST(Describe, EveryKind) {
    struct Row {
        const char* name;
        ConnectionError error;
        std::string expected;
    };
    const Row rows[] = {
        {"method", parse(ParseError::method), "HttpError(Parse(Method))"},
        {"version", parse(ParseError::version), "HttpError(Parse(Version))"},
        {"uri", parse(ParseError::uri), "HttpError(Parse(Uri))"},
        {"uri too long", parse(ParseError::uri_too_long), "HttpError(Parse(UriTooLong))"},
        {"header token", parse(ParseError::header_token), "HttpError(Parse(Header(Token)))"},
        {"content-length", parse(ParseError::header_content_length_invalid),
         "HttpError(Parse(Header(ContentLengthInvalid)))"},
        {"transfer-encoding invalid", parse(ParseError::header_transfer_encoding_invalid),
         "HttpError(Parse(Header(TransferEncodingInvalid)))"},
        {"transfer-encoding unexpected", parse(ParseError::header_transfer_encoding_unexpected),
         "HttpError(Parse(Header(TransferEncodingUnexpected)))"},
        {"too large", parse(ParseError::too_large), "HttpError(Parse(TooLarge))"},
        {"h2 preface", of_kind(ErrorKind::parse_h2_preface), "HttpError(Parse(VersionH2))"},
        {"incomplete", of_kind(ErrorKind::incomplete_message), "HttpError(IncompleteMessage)"},
#if defined(_WIN32)
        // The system words the cause in the language of its settings.
        {"io", with_os(ErrorKind::io, 10054),  // WSAECONNRESET
         "HttpError(Io, " + cause(10054) + ")"},
        {"body write", with_os(ErrorKind::body_write, 109),  // ERROR_BROKEN_PIPE
         "HttpError(BodyWrite, " + cause(109) + ")"},
        {"shutdown", with_os(ErrorKind::shutdown, 10057),  // WSAENOTCONN
         "HttpError(Shutdown, " + cause(10057) + ")"},
        {"user body", with_os(ErrorKind::user_body, 1117),  // ERROR_IO_DEVICE
         "HttpError(User(Body), " + cause(1117) + ")"},
#else
        {"io", with_os(ErrorKind::io, ECONNRESET),
         "HttpError(Io, Connection reset by peer (os error 104, kind: connection reset))"},
        {"body write", with_os(ErrorKind::body_write, EPIPE),
         "HttpError(BodyWrite, Broken pipe (os error 32, kind: broken pipe))"},
        {"shutdown", with_os(ErrorKind::shutdown, ENOTCONN),
         "HttpError(Shutdown, Transport endpoint is not connected (os error 107, kind: not "
         "connected))"},
        {"user body", with_os(ErrorKind::user_body, EIO),
         "HttpError(User(Body), Input/output error (os error 5, kind: other))"},
#endif
        {"body write aborted", missing(1234),
         "HttpError(User(BodyWriteAborted), 1234 bytes missing)"},
        {"unexpected header", of_kind(ErrorKind::user_unexpected_header),
         "HttpError(User(UnexpectedHeader))"},
        // An os-error kind without a recorded cause prints no ", " part.
        {"io without cause", of_kind(ErrorKind::io), "HttpError(Io)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe(row.error), row.expected);
    }
}

TEST(Describe, CauseOnlyForItsOwnKind) {
    // Fields that belong to another kind stay out of the text.
    ConnectionError error = with_os(ErrorKind::incomplete_message, ECONNRESET);
    error.missing_bytes = 7;
    EXPECT_EQ(describe(error), "HttpError(IncompleteMessage)");
    error.kind = ErrorKind::user_body_write_aborted;
    EXPECT_EQ(describe(error), "HttpError(User(BodyWriteAborted), 7 bytes missing)");
}

}  // namespace
}  // namespace tarnwick::http
