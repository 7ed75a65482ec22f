// Reading the dates that requests carry (If-Modified-Since and the like).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::http {

/// Seconds since the Unix epoch of an HTTP-date in any of its three forms
/// (RFC 9110 section 5.6.7), which a recipient must all accept: IMF-fixdate
/// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday,
/// 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994").
/// Nothing for anything else, a list of dates included.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tarnwick::http
