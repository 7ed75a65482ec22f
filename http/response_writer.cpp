#include "http/response_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace tarnwick::http {

using namespace std::string_view_literals;

namespace {

enum class BodyKind : std::uint8_t { empty, complete, stream };

struct BodyInfo {
    BodyKind kind = BodyKind::empty;
    std::size_t size = 0;  // for complete bodies
};

// A complete body of zero bytes frames exactly like no body at all.
BodyInfo classify(const Body& body) {
    if (const auto* bytes = std::get_if<std::string>(&body)) {
        if (!bytes->empty()) return {BodyKind::complete, bytes->size()};
    } else if (const auto* fixed = std::get_if<StaticBody>(&body)) {
        if (!fixed->bytes.empty()) return {BodyKind::complete, fixed->bytes.size()};
    } else if (const auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&body)) {
        if (*stream) return {BodyKind::stream, 0};
    }
    return {};
}

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Connection options and transfer codings are case-insensitive tokens in a
// comma-separated list (RFC 9110 sections 5.6.1 and 7.6.1).
bool list_has_token(std::string_view list, std::string_view token) noexcept {
    while (true) {
        const auto comma = list.find(',');
        if (equals_ignore_case(trim_ows(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool list_ends_with_token(std::string_view list, std::string_view token) noexcept {
    const auto comma = list.rfind(',');
    const auto last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    return equals_ignore_case(trim_ows(last), token);
}

bool connection_has_token(const HeaderMap& headers, std::string_view token) noexcept {
    for (const auto& [name, value] : headers.entries()) {
        if (name == "connection" && list_has_token(value, token)) return true;
    }
    return false;
}

// The field keeps the place of its first occurrence; without one it goes
// after the handler's fields.
void set_connection(HeaderMap& headers, std::string_view value) {
    auto& entries = headers.entries();
    auto is_connection = [](const HeaderMap::Entry& e) { return e.first == "connection"; };
    const auto first = std::find_if(entries.begin(), entries.end(), is_connection);
    if (first == entries.end()) {
        entries.emplace_back("connection", value);
        return;
    }
    first->second.assign(value);
    entries.erase(std::remove_if(first + 1, entries.end(), is_connection), entries.end());
}

// RFC 9110 section 8.6: one or more digits. Overflow counts as not a number.
bool parse_length(std::string_view value, std::uint64_t& length) noexcept {
    if (value.empty()) return false;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    return ec == std::errc{} && end == value.data() + value.size();
}

// The head is put together in place. Its size is known up to a margin
// before the first byte, so each piece is one copy rather than an append
// that checks the room left, which costs more than the copy for pieces
// this short.
class HeadText {
public:
    /// Makes room for at most `most` bytes after what `out` holds.
    HeadText(std::string& out, std::size_t most) : out_(out), start_(out.size()) {
        out_.resize(start_ + most);
        // Only after resize(), which may move the bytes.
        // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer)
        at_ = out_.data() + start_;
    }
    void add(std::string_view piece) noexcept {
        std::memcpy(at_, piece.data(), piece.size());
        at_ += piece.size();
    }
    void add(char c) noexcept { *at_++ = c; }
    void add_uint(std::uint64_t value) noexcept {
        at_ = std::to_chars(at_, at_ + std::numeric_limits<std::uint64_t>::digits10 + 1, value).ptr;
    }
    void add_line(std::string_view name, std::string_view value) noexcept {
        add(name);
        add(": "sv);
        add(value);
        add("\r\n"sv);
    }
    /// Keeps what was added.
    void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
    /// Drops what was added.
    void cancel() { out_.resize(start_); }

private:
    std::string& out_;
    std::size_t start_;
    char* at_;
};

}  // namespace

HeadOutcome write_response_head(Response& response, const HeadContext& context,
                                std::string& head_out) {
    HeadOutcome outcome;
    bool keep_alive_disabled = context.keep_alive_disabled;
    HeaderMap& headers = response.headers;

    // Persistence by peer version (RFC 9112 section 9.3): an HTTP/1.0 peer
    // keeps the connection only when told so explicitly.
    if (context.peer_version == Version::http11) {
        if (keep_alive_disabled) set_connection(headers, "close");
    } else {
        if (!connection_has_token(headers, "keep-alive")) {
            if (response.version == Version::http11) {
                if (!keep_alive_disabled) set_connection(headers, "keep-alive");
            } else {
                keep_alive_disabled = true;
            }
        }
        response.version = Version::http10;
    }
    outcome.keep_alive_disabled = keep_alive_disabled;
    outcome.last_response = keep_alive_disabled;

    const BodyInfo body = classify(response.body);
    const bool head = context.head_request;
    const bool no_content = response.status == 204 || response.status == 304;
    const bool http10 = response.version == Version::http10;
    const auto& entries = headers.entries();

    const std::uint16_t status = response.status;
    const std::string_view reason = reason_phrase(status);

    // Each field line takes its name, its value and 4 bytes at most (a
    // joined list takes 2 per further value). The rest: the status line, one
    // framing line of at most 38 bytes, ", chunked" (9), the date line (8
    // and the date) and the blank line (2).
    std::size_t most = 15 + reason.size() + 64 + context.date.size();
    for (const auto& [name, value] : entries) most += name.size() + value.size() + 4;
    HeadText out(head_out, most);

    auto cancel = [&] {
        out.cancel();
        outcome.cancelled = true;
        return outcome;
    };

    if (!http10 && status == 200) {
        out.add("HTTP/1.1 200 OK\r\n"sv);
    } else {
        out.add(http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
        const char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                                static_cast<char>('0' + status / 10 % 10),
                                static_cast<char>('0' + status % 10)};
        out.add(std::string_view(digits, sizeof digits));
        out.add(' ');
        out.add(reason);
        out.add("\r\n"sv);
    }

    bool length_written = false;
    bool transfer_encoding_written = false;
    bool date_written = false;

    const bool length_led = response.length_leads && body.kind == BodyKind::complete;
    if (length_led) {
        out.add("content-length: "sv);
        out.add_uint(body.size);
        out.add("\r\n"sv);
        length_written = true;
        outcome.framing = Framing::length;
        outcome.length = body.size;
    }

    for (std::size_t i = 0; i < entries.size();) {
        const std::string& name = entries[i].first;
        std::size_t end = i + 1;
        while (end < entries.size() && entries[end].first == name) ++end;

        if (name == "connection") {
            out.add("connection: "sv);
            for (std::size_t k = i; k < end; ++k) {
                if (k != i) out.add(", "sv);
                out.add(entries[k].second);
                if (list_has_token(entries[k].second, "close")) outcome.last_response = true;
            }
            out.add("\r\n"sv);
        } else if (name == "content-length") {
            if (length_led) {
                i = end;
                continue;
            }
            // Two framings at once would let the peer pick one (RFC 9112
            // section 6.3); refuse the response instead.
            if (transfer_encoding_written) return cancel();
            switch (body.kind) {
                case BodyKind::complete:
                    // The real byte count frames the body whatever the field says.
                    out.add_line(name, entries[i].second);
                    length_written = true;
                    outcome.framing = Framing::length;
                    outcome.length = body.size;
                    break;
                case BodyKind::stream:
                    for (std::size_t k = i; k < end; ++k) {
                        std::uint64_t length = 0;
                        if (!parse_length(entries[k].second, length)) return cancel();
                        if (!length_written) {
                            out.add_line(name, entries[k].second);
                            length_written = true;
                            outcome.framing = Framing::length;
                            outcome.length = length;
                        } else if (length != outcome.length) {
                            return cancel();
                        }
                    }
                    break;
                case BodyKind::empty:
                    // A HEAD answer shows the length a GET would get
                    // (RFC 9110 section 9.3.2).
                    if (head) {
                        for (std::size_t k = i; k < end; ++k) {
                            out.add_line(name, entries[k].second);
                        }
                        length_written = true;
                    }
                    break;
            }
        } else if (name == "transfer-encoding") {
            if (length_written) return cancel();
            // RFC 9112 section 6.1: no transfer coding towards HTTP/1.0, and
            // none where no content can follow.
            if (!http10 && !head && !no_content) {
                out.add("transfer-encoding: "sv);
                for (std::size_t k = i; k < end; ++k) {
                    if (k != i) out.add(", "sv);
                    out.add(entries[k].second);
                }
                // Chunked must be the final coding (RFC 9112 section 6.1).
                if (!list_ends_with_token(entries[end - 1].second, "chunked")) {
                    out.add(", chunked"sv);
                }
                out.add("\r\n"sv);
                transfer_encoding_written = true;
                outcome.framing = Framing::chunked;
            }
        } else {
            for (std::size_t k = i; k < end; ++k) out.add_line(name, entries[k].second);
            if (name == "date") date_written = true;
        }
        i = end;
    }

    if (!length_written && !transfer_encoding_written) {
        switch (body.kind) {
            case BodyKind::complete:
                outcome.framing = Framing::length;
                if (no_content) {
                    outcome.length = 0;
                } else {
                    out.add("content-length: "sv);
                    out.add_uint(body.size);
                    out.add("\r\n"sv);
                    outcome.length = body.size;
                }
                break;
            case BodyKind::stream:
                if (http10) {
                    outcome.framing = Framing::close_delimited;
                } else if (!head && !no_content) {
                    out.add("transfer-encoding: chunked\r\n"sv);
                    outcome.framing = Framing::chunked;
                }
                break;
            case BodyKind::empty:
                if (!head && !no_content) out.add("content-length: 0\r\n"sv);
                outcome.framing = Framing::length;
                outcome.length = 0;
                break;
        }
    }

    if (!date_written) {
        out.add("date: "sv);
        out.add(context.date);
        out.add("\r\n"sv);
    }
    out.add("\r\n"sv);
    out.finish();

    // RFC 9110 sections 9.3.2, 15.3.5 and 15.4.5: these never carry content,
    // whatever the length fields announce.
    if (head || no_content) {
        outcome.framing = Framing::length;
        outcome.length = 0;
    }
    return outcome;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<none>";
    }
}

void append_chunk_prefix(std::string& out, std::size_t size) {
    constexpr char hex[] = "0123456789ABCDEF";
    char digits[sizeof(std::size_t) * 2 + 2];
    char* p = digits + sizeof digits;
    *--p = '\n';
    *--p = '\r';
    do {
        *--p = hex[size & 0xF];
        size >>= 4;
    } while (size != 0);
    out.append(p, digits + sizeof digits);
}

}  // namespace tarnwick::http
