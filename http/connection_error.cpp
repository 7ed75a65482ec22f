#include "http/connection_error.hpp"

#include "base/os_error.hpp"

namespace tarnwick::http {

namespace {

std::string_view parse_detail(ParseError error) {
    switch (error) {
        case ParseError::method: return "Method";
        case ParseError::version: return "Version";
        case ParseError::uri: return "Uri";
        case ParseError::uri_too_long: return "UriTooLong";
        case ParseError::header_token: return "Header(Token)";
        case ParseError::header_content_length_invalid: return "Header(ContentLengthInvalid)";
        case ParseError::header_transfer_encoding_invalid: return "Header(TransferEncodingInvalid)";
        case ParseError::header_transfer_encoding_unexpected:
            return "Header(TransferEncodingUnexpected)";
        case ParseError::too_large: return "TooLarge";
    }
    return "Unknown";
}

}  // namespace

std::string describe(const ConnectionError& error) {
    std::string text = "HttpError(";
    bool os_cause = false;
    switch (error.kind) {
        case ErrorKind::parse:
            text += "Parse(";
            text += parse_detail(error.parse_error);
            text += ')';
            break;
        case ErrorKind::parse_h2_preface: text += "Parse(VersionH2)"; break;
        case ErrorKind::incomplete_message: text += "IncompleteMessage"; break;
        case ErrorKind::header_timeout: text += "HeaderTimeout"; break;
        case ErrorKind::io:
            text += "Io";
            os_cause = true;
            break;
        case ErrorKind::body_write:
            text += "BodyWrite";
            os_cause = true;
            break;
        case ErrorKind::shutdown:
            text += "Shutdown";
            os_cause = true;
            break;
        case ErrorKind::user_body:
            text += "User(Body)";
            os_cause = true;
            break;
        case ErrorKind::user_body_write_aborted:
            text += "User(BodyWriteAborted), ";
            text += std::to_string(error.missing_bytes);
            text += " bytes missing";
            break;
        case ErrorKind::user_unexpected_header: text += "User(UnexpectedHeader)"; break;
    }
    if (os_cause && error.os_error) {
        text += ", ";
        text += detailed_error_text(error.os_error);
    }
    text += ')';
    return text;
}

}  // namespace tarnwick::http
