// The media type of a file, by its name's extension, from a table in the
// format of /etc/mime.types.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::http {

/// Content-Type for whatever the table does not name.
inline constexpr std::string_view unknown_media_type = "application/octet-stream";

/// The Content-Type value for a text type: every text/* type gets
/// "; charset=utf-8", since text here is UTF-8 and a client would otherwise
/// guess (RFC 9110 section 8.3.1); other types stay as they are.
std::string content_type_value(std::string_view media_type);

/// Extensions mapped to Content-Type values. Read-only once made.
class MediaTypes {
public:
    /// Reads a table: per line a media type followed by zero or more
    /// extensions, separated by spaces or tabs; "#" starts a comment.
    /// Extensions compare without regard to ASCII case; an extension listed
    /// twice keeps its first type.
    static MediaTypes parse(std::string_view table);

    /// The Content-Type value for a file of this name (a path may come
    /// with it): looked up by what follows the last "." of the last path
    /// segment; a name without one, or that only starts with one, has no
    /// extension and gets application/octet-stream, as does an extension
    /// the table does not hold.
    std::string_view content_type(std::string_view file_name) const;

    std::size_t size() const noexcept { return by_extension_.size(); }

private:
    std::unordered_map<std::string, std::string> by_extension_;
};

}  // namespace tarnwick::http
