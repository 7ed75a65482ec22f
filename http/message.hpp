// The messages that cross the connection layer: what a request handler is
// given and what it returns. Nothing here knows about sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::http {

enum class Version : std::uint8_t { http10, http11 };

/// One header field. In a request both views point into the connection's
/// receive buffer and stay valid until the response has been taken.
struct HeaderField {
    std::string_view name;   ///< lower case
    std::string_view value;  ///< without surrounding white space
};

/// A request head as the handler sees it. All views point into the
/// connection's receive buffer; they are valid until the handler's response
/// has been taken by the connection, and no longer.
struct Request {
    std::string_view method;  ///< as sent; "GET" only when written exactly so
    std::string_view target;  ///< the request target, fragment included
    std::string_view path;    ///< "*", the path of an origin or absolute form, or empty
    std::string_view query;   ///< after the first "?", up to a "#"; empty when none
    Version version = Version::http11;
    /// In arrival order, grouped by name in the order of each name's first
    /// occurrence; Content-Length fields that were not used for framing are
    /// left out.
    std::span<const HeaderField> fields;
    /// Bytes after the head (its body, or requests sent behind it) had
    /// arrived by the time it was handed over: the client has sent what it
    /// waits for answers to, whatever its end of the stream shows.
    bool followed = false;
};

/// Response header fields: lower-case names, kept in the order in which each
/// name was first added, the values of one name together.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    /// Adds a value; a name that is already present keeps its place and gets
    /// the value after its existing ones.
    void append(std::string name, std::string value);

    /// Removes every value of `name`.
    void erase(std::string_view name);

    bool contains(std::string_view name) const;
    bool empty() const noexcept { return entries_.empty(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::vector<Entry>& entries() noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

/// A body produced chunk by chunk, for example from an open file.
class BodyStream {
public:
    /// A piece of the body: an empty one ends it, an error fails it.
    struct Chunk {
        std::string data;
        std::error_code error;
    };

    virtual ~BodyStream() = default;

    /// Produces the next chunk. It may block: the connection calls it on the
    /// pool for blocking work, never on a thread that serves connections,
    /// and never twice at the same time.
    virtual Chunk read() = 0;

    /// A chunk that is ready without blocking (read ahead), taken before
    /// read() is asked.
    virtual std::optional<Chunk> take_ready() { return std::nullopt; }

    /// The open file whose bytes from its current position make up the rest
    /// of the body, so the connection may let the kernel copy them to the
    /// socket; -1 when the body is not read from a file.
    virtual int file_descriptor() const { return -1; }

    /// True when `count` bytes of the file from `offset` on are in memory,
    /// so copying them to the socket would not wait for a disk. False when
    /// unknown.
    virtual bool file_bytes_cached(std::uint64_t offset, std::uint64_t count) const {
        (void)offset;
        (void)count;
        return false;
    }
};

/// No body at all.
struct EmptyBody {};

/// Bytes that the response does not own, sent without a copy: they live for
/// the whole process (built-in resources), or as long as the response's hold.
struct StaticBody {
    std::string_view bytes;
};

/// Empty, complete (owned or static bytes of known length), or a stream.
using Body = std::variant<EmptyBody, std::string, StaticBody, std::unique_ptr<BodyStream>>;

/// Something that a response's complete body keeps alive for as long as the
/// connection holds the body's bytes: until they have all been written to the
/// socket, or dropped unsent (a HEAD answer, a client that went away, a
/// connection that ended). A share of a memory budget, for example, is given
/// back when its hold ends.
class BodyHold {
public:
    virtual ~BodyHold() = default;
};

/// What a handler returns.
struct Response {
    std::uint16_t status = 200;
    Version version = Version::http11;
    HeaderMap headers;
    Body body;
    std::unique_ptr<BodyHold> hold;  ///< may be empty
    /// Made by opening a file, which may have waited for a disk: like an
    /// answer that waited, it is sent only when a look at the connection
    /// finds the client still there. A body streamed from a file counts as
    /// such without it.
    bool from_file = false;
    /// The length of a complete body leads the fields, written from the
    /// body's size, as a content-length field added first would be; it
    /// spares the handler a field (and its allocation) on every small file.
    /// A content-length field among the headers is then left out.
    bool length_leads = false;
    /// Set when the handler could not make its answer (a page whose building
    /// failed): nothing of this response is sent, and the connection ends
    /// with this error, as it does when a body fails.
    std::optional<std::error_code> failure;
};

}  // namespace tarnwick::http
