// Standard HTTP answers (with `standardHttp` on): content types, validators,
// conditional requests and byte ranges, decided from what is known about a
// representation before any of its bytes is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/range.hpp"
#include "serve/standard_http.hpp"

namespace tarnwick {

/// The request that an answer is for, and the start-up record; passed by
/// value down to the code that opens files. Without `standard` answers keep
/// their plain form. The request's views stay valid until its answer is
/// taken, as long as any answer is made for it.
struct AnswerContext {
    const StandardHttp* standard = nullptr;
    const http::Request* request = nullptr;
};

/// What an answer tells about the representation it is made from.
struct Representation {
    std::uint64_t size = 0;
    std::string_view content_type;
    std::string etag;                           ///< empty: none
    std::optional<std::int64_t> last_modified;  ///< seconds, as the field shows them
    bool byte_ranges = false;                   ///< parts of it may be asked for
};

/// The decided answer: its status, its header fields other than the length,
/// and which bytes of the representation make its content, if any.
struct ShapedAnswer {
    std::uint16_t status = 200;
    http::HeaderMap headers;
    std::optional<http::ByteRange> content;
};

/// Decides 200, 206, 304, 412 or 416 for a GET or HEAD request of a
/// representation that exists: preconditions first (RFC 9110 section 13.2.2),
/// then a Range field, which only GET may use (section 14.2).
ShapedAnswer shape_answer(const http::Request& request, const Representation& representation);

/// The representation of an open regular file named `name` with metadata
/// `st`. The Last-Modified time, when shown, is never later than the date
/// of the answer (section 8.8.2.1).
Representation file_representation(const StandardHttp& standard, std::string_view name,
                                   const struct stat& st);

/// The representation of a built-in resource `name` with these bytes.
Representation builtin_representation(const StandardHttp& standard, std::string_view name,
                                      std::string_view bytes);

/// The 200 answer `page` (a listing) shaped for `request`.
http::Response shape_page(const http::Request& request, http::Response page);

/// Adds what every other answer (404, 403, ...) carries: the type of its
/// short text, and no sniffing.
void add_plain_text_fields(http::Response& response);

/// The answer to a method other than GET and HEAD: 405 with the methods
/// allowed for a method defined for HTTP, 501 for any other.
http::Response method_refused(std::string_view method);

}  // namespace tarnwick
