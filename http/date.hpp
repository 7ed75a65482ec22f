// The date value of responses: IMF-fixdate (RFC 9110 section 5.6.7), kept per
// thread and rendered at most once per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnwick::http {

/// Renders `seconds` since the Unix epoch as the 29 characters of an
/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") into `out`; times outside
/// the years 0000 to 9999 are clamped to that range.
void format_imf_fixdate(std::int64_t seconds, char (&out)[29]);

/// A date value and the time of its next refresh; each thread keeps one.
class DateValue {
public:
    /// Renders `now` when nothing was rendered yet or `now` is later than the
    /// next refresh point, which then becomes one second after `now`.
    void refresh(std::chrono::system_clock::time_point now);

    /// The value rendered last; empty before the first refresh.
    std::string_view text() const noexcept {
        return rendered_ ? std::string_view(text_, sizeof text_) : std::string_view();
    }

private:
    std::chrono::system_clock::time_point next_refresh_{};
    bool rendered_ = false;
    char text_[29] = {};
};

/// Refreshes this thread's date value when the current time has passed its
/// next refresh point (one second after the last rendering). Called at the
/// start of every wake-up of a connection.
void refresh_date();

/// This thread's date value; rendered on the first use on a thread.
std::string_view current_date();

}  // namespace tarnwick::http
