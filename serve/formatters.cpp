#include "serve/formatters.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "process/config.hpp"

namespace tarnwick {

namespace {

struct SizeUnit {
    std::uint64_t threshold;
    std::string_view long_suffix;
    std::string_view short_suffix;
};

// Largest first: the first threshold not above the size picks the unit.
constexpr std::array<SizeUnit, 6> size_units{{
    {std::uint64_t{1} << 50, " PiB", "P"},
    {std::uint64_t{1} << 40, " TiB", "T"},
    {std::uint64_t{1} << 30, " GiB", "G"},
    {std::uint64_t{1} << 20, " MiB", "M"},
    {std::uint64_t{1} << 10, " kiB", "K"},
    {1, " bytes", ""},
}};

// Entry 0 is a placeholder so that month numbers index the table directly.
constexpr std::array<std::string_view, 13> month_names{
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t min_year = -262143;
constexpr std::int64_t max_year = 262142;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days after 1970-01-01 to a proleptic Gregorian date, counting in 400-year
// eras that start on 1 March so that the leap day ends its year. Every input
// that a floor division of an int64 by 86400 can produce stays far from
// overflow here.
constexpr CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;  // days after 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11], March = 0
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

char* put_two_digits(char* p, unsigned value) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

// Writes `value` right-aligned in at least `width` digits, zero-filled.
char* put_padded(char* p, std::uint64_t value, int width) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 20 digits hold every uint64
    for (auto n = static_cast<int>(end - digits); n < width; ++n) *p++ = '0';
    for (const char* d = digits; d != end; ++d) *p++ = *d;
    return p;
}

SizeUnits configured_units() {
    // The settings never change, so one read at the first call stands for all.
    static const SizeUnits units =
        config().shortSizeUnits ? SizeUnits::short_names : SizeUnits::long_names;
    return units;
}

}  // namespace

void append_size(std::string& out, std::uint64_t size, SizeUnits units) {
    for (const SizeUnit& unit : size_units) {
        if (unit.threshold > size) continue;
        char buf[32];
        std::to_chars_result r;
        if (size >= 1024) {
            // Counts above 2^53 round to the nearest double (ties to even)
            // before the division; to_chars then rounds the exact quotient.
            const double value = static_cast<double>(size) / static_cast<double>(unit.threshold);
            r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
        } else {
            r = std::to_chars(buf, buf + sizeof buf, size);
        }
        out.append(buf, r.ptr);
        out.append(units == SizeUnits::short_names ? unit.short_suffix : unit.long_suffix);
        return;
    }
    out.push_back('0');
}

void append_size(std::string& out, std::uint64_t size) {
    append_size(out, size, configured_units());
}

std::string format_size(std::uint64_t size, SizeUnits units) {
    std::string out;
    append_size(out, size, units);
    return out;
}

std::string format_size(std::uint64_t size) {
    std::string out;
    append_size(out, size);
    return out;
}

void append_date(std::string& out, std::int64_t seconds) {
    std::int64_t days = seconds / seconds_per_day;
    std::int64_t second_of_day = seconds % seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year < min_year || date.year > max_year) {
        out.append("(unknown)");
        return;
    }

    // "DD-Mon-" (7) + sign and up to 6 year digits (7) + " HH:MM" (6)
    char buf[24];
    char* p = put_two_digits(buf, date.day);
    *p++ = '-';
    const std::string_view month = month_names[date.month];
    for (const char c : month) *p++ = c;
    *p++ = '-';
    if (date.year < 0) {
        // The sign counts towards the four characters: year -1 is "-001".
        *p++ = '-';
        p = put_padded(p, static_cast<std::uint64_t>(-date.year), 3);
    } else {
        p = put_padded(p, static_cast<std::uint64_t>(date.year), 4);
    }
    *p++ = ' ';
    p = put_two_digits(p, static_cast<unsigned>(second_of_day / 3600));
    *p++ = ':';
    p = put_two_digits(p, static_cast<unsigned>(second_of_day / 60 % 60));
    out.append(buf, p);
}

std::string format_date(std::int64_t seconds) {
    std::string out;
    append_date(out, seconds);
    return out;
}

}  // namespace tarnwick
