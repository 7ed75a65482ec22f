#include "http/date.hpp"

#include <time.h>

#include <algorithm>

namespace tarnwick::http {

namespace {

// The four-digit year of IMF-fixdate spans 0000-01-01 to 9999-12-31.
constexpr std::int64_t first_second = -62167219200;
constexpr std::int64_t last_second = 253402300799;

constexpr char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* p, unsigned value) {
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
}

DateValue& thread_date() {
    thread_local DateValue value;
    return value;
}

}  // namespace

void format_imf_fixdate(std::int64_t seconds, char (&out)[29]) {
    seconds = std::clamp(seconds, first_second, last_second);
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<unsigned>(((days + 4) % 7 + 7) % 7);

    // Proleptic Gregorian civil date from a day count, in 400-year eras
    // starting on 0000-03-01 so that the leap day ends each year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(z - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const auto year = static_cast<unsigned>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));

    const auto sod = static_cast<unsigned>(second_of_day);
    char* p = out;
    std::copy_n(day_names[weekday], 3, p);
    p[3] = ',';
    p[4] = ' ';
    put2(p + 5, day);
    p[7] = ' ';
    std::copy_n(month_names[month - 1], 3, p + 8);
    p[11] = ' ';
    put2(p + 12, year / 100);
    put2(p + 14, year % 100);
    p[16] = ' ';
    put2(p + 17, sod / 3600);
    p[19] = ':';
    put2(p + 20, sod / 60 % 60);
    p[22] = ':';
    put2(p + 23, sod % 60);
    std::copy_n(" GMT", 4, p + 25);
}

void DateValue::refresh(std::chrono::system_clock::time_point now) {
    if (rendered_ && now <= next_refresh_) return;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    format_imf_fixdate(seconds.count(), text_);
    next_refresh_ = now + std::chrono::seconds(1);
    rendered_ = true;
}

void refresh_date() {
    // Called several times per request. The value shows whole seconds, so
    // the coarse clock, a few milliseconds behind at most, serves as well;
    // it is read without asking the hardware, which in a virtual machine
    // can cost more than the rest of the refresh.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        thread_date().refresh(std::chrono::system_clock::now());
        return;
    }
    using std::chrono::duration_cast;
    thread_date().refresh(
        std::chrono::system_clock::time_point(duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec))));
}

std::string_view current_date() {
    DateValue& value = thread_date();
    if (value.text().empty()) value.refresh(std::chrono::system_clock::now());
    return value.text();
}

}  // namespace tarnwick::http
