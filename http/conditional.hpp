// Conditional requests (RFC 9110 section 13): the validators of a
// representation against the If-* fields of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::http {

/// What the server tells about the current representation of a resource
/// that exists; a validator it does not send takes no part.
struct Validators {
    /// A strong entity-tag with its quotes, such as "\"3f2a\"".
    std::optional<std::string_view> etag;
    /// The Last-Modified value sent, in seconds since the Unix epoch.
    std::optional<std::int64_t> last_modified;
};

enum class Precondition {
    proceed,       ///< answer as without conditions
    not_modified,  ///< 304: the client's copy is current (GET and HEAD only)
    failed,        ///< 412
};

/// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
/// If-Modified-Since in the order of RFC 9110 section 13.2.2, for a request
/// whose answer without conditions would be a 2xx. `safe_method` is true for
/// GET and HEAD, the only methods answered with 304.
Precondition evaluate_preconditions(std::span<const HeaderField> fields, bool safe_method,
                                    const Validators& validators);

/// The Range field value to act on for a GET request, or nothing when there
/// is none or an If-Range field says the client's copy is not the current
/// one (section 13.1.5). A request with several Range field lines gets an
/// empty value, which names no range.
std::optional<std::string_view> range_to_honour(std::span<const HeaderField> fields,
                                                const Validators& validators);

/// True when an entity-tag in the list `field_value` (or "*") matches
/// `etag`, compared strongly (both strong and equal) or weakly (equal
/// opaque tags). A malformed list matches as far as it could be read.
bool entity_tag_list_matches(std::string_view field_value, std::string_view etag, bool strong);

}  // namespace tarnwick::http
