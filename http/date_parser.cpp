#include "http/date_parser.hpp"

#include <array>
#include <chrono>

namespace tarnwick::http {
namespace {

constexpr std::array<std::string_view, 7> short_days = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_days = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// Reads the text piece by piece; every step fails for good once one does.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool literal(std::string_view text) {
        if (s_.substr(0, text.size()) != text) return fail();
        s_.remove_prefix(text.size());
        return ok_;
    }

    /// Exactly `n` digits.
    bool digits(int n, int& value) {
        value = 0;
        for (int i = 0; i < n; ++i) {
            if (s_.empty() || s_[0] < '0' || s_[0] > '9') return fail();
            value = value * 10 + (s_[0] - '0');
            s_.remove_prefix(1);
        }
        return ok_;
    }

    /// One of `names`, case-sensitive (day and month names are, in HTTP);
    /// its index.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (s_.substr(0, names[i].size()) == names[i]) {
                s_.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return ok_;
            }
        }
        return fail();
    }

    bool time_of_day(int& h, int& m, int& s) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
    }

    bool at_end() const { return ok_ && s_.empty(); }
    bool ok() const { return ok_; }

private:
    bool fail() {
        ok_ = false;
        return false;
    }
    std::string_view s_;
    bool ok_ = true;
};

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const auto doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::int64_t> to_seconds(int year, int month, int day, int h, int m, int s) {
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days_in_month = lengths[month] + (month == 1 && leap(year) ? 1 : 0);
    // A leap second (60) is allowed by the grammar; it counts as the next
    // second, as the time it denotes.
    if (day < 1 || day > days_in_month || h > 23 || m > 59 || s > 60) return std::nullopt;
    return days_from_civil(year, month + 1, day) * 86400 + h * 3600 + m * 60 + s;
}

std::optional<std::int64_t> imf_fixdate(std::string_view text) {
    // day-name "," SP date1 SP time-of-day SP GMT; date1 = 2DIGIT SP month SP 4DIGIT
    Cursor c(text);
    int wday, day, month, year, h, m, s;
    if (c.name(short_days, wday) && c.literal(", ") && c.digits(2, day) && c.literal(" ") &&
        c.name(months, month) && c.literal(" ") && c.digits(4, year) && c.literal(" ") &&
        c.time_of_day(h, m, s) && c.literal(" GMT") && c.at_end())
        return to_seconds(year, month, day, h, m, s);
    return std::nullopt;
}

std::optional<std::int64_t> rfc850_date(std::string_view text, std::int64_t now_year) {
    // day-name-l "," SP date2 SP time-of-day SP GMT; date2 = 2DIGIT "-" month "-" 2DIGIT
    Cursor c(text);
    int wday, day, month, yy, h, m, s;
    if (!(c.name(long_days, wday) && c.literal(", ") && c.digits(2, day) && c.literal("-") &&
          c.name(months, month) && c.literal("-") && c.digits(2, yy) && c.literal(" ") &&
          c.time_of_day(h, m, s) && c.literal(" GMT") && c.at_end()))
        return std::nullopt;
    // A two-digit year that looks more than 50 years in the future is the
    // most recent past year with those digits (RFC 9110 section 5.6.7).
    std::int64_t year = now_year / 100 * 100 + yy;
    if (year > now_year + 50) year -= 100;
    return to_seconds(static_cast<int>(year), month, day, h, m, s);
}

std::optional<std::int64_t> asctime_date(std::string_view text) {
    // day-name SP date3 SP time-of-day SP year; date3 = month SP ( 2DIGIT / ( SP DIGIT ))
    Cursor c(text);
    int wday, month, day, h, m, s, year;
    if (!(c.name(short_days, wday) && c.literal(" ") && c.name(months, month) && c.literal(" ")))
        return std::nullopt;
    Cursor single = c;
    if (single.literal(" ") && single.digits(1, day)) {
        c = single;
    } else if (!c.digits(2, day)) {
        return std::nullopt;
    }
    if (c.literal(" ") && c.time_of_day(h, m, s) && c.literal(" ") && c.digits(4, year) &&
        c.at_end())
        return to_seconds(year, month, day, h, m, s);
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    if (auto t = imf_fixdate(text)) return t;
    if (auto t = asctime_date(text)) return t;
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const int this_year = static_cast<int>(std::chrono::year_month_day(today).year());
    return rfc850_date(text, this_year);
}

}  // namespace tarnwick::http
