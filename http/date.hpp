// The date value of responses: IMF-fixdate (RFC 9110 section 5.6.7), kept per
// thread and rendered at most once per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::http {

/// Renders `seconds` since the Unix epoch as the 29 characters of an
/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") into `out`.
void format_imf_fixdate(std::int64_t seconds, char (&out)[29]);

/// Refreshes this thread's date value when the current time has passed its
/// next refresh point (one second after the last rendering). Called at the
/// start of every wake-up of a connection.
void refresh_date();

/// This thread's date value; rendered on the first use on a thread.
std::string_view current_date();

}  // namespace tarnwick::http
