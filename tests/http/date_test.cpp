#include "http/date.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string render(std::int64_t t) {
    char out[29];
    format_imf_fixdate(t, out);
    return std::string(out, sizeof out);
}

TEST(FormatImfFixdate, KnownInstants) {
    struct Row {
        const char* name;
        std::int64_t seconds;
        const char* expected;
    };
    const Row rows[] = {
        {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"second before epoch", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {"rfc example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"leap day of a 400-year", 951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {"leap day", 1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {"century without leap day 1900", -2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
        {"century without leap day 2100", 4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {"one second before 1234567890", 1234567889, "Fri, 13 Feb 2009 23:31:29 GMT"},
        {"last four-digit second", 253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"first day of year 1", -62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {"first four-digit second", -62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        // Out of range: clamped so that the value keeps its 29 characters.
        {"after year 9999", 253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"before year 0", -62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(render(row.seconds), row.expected);
    }
}

system_clock::time_point at(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(DateValue, EmptyUntilFirstRefresh) {
    DateValue value;
    EXPECT_TRUE(value.text().empty());
    value.refresh(at(784111777'000));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DateValue, KeepsTheValueUntilOneSecondAfterRendering) {
    DateValue value;
    // Rendered half-way through a second: the value keeps that second until
    // one full second has passed, even across the next second boundary.
    value.refresh(at(784111777'500));
    value.refresh(at(784111778'400));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
    value.refresh(at(784111778'500));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:37 GMT") << "not later than the refresh point";
    value.refresh(at(784111778'500) + nanoseconds(1));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
    // The next refresh point moved to one second after the new rendering.
    value.refresh(at(784111779'400));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
    value.refresh(at(784111781'000));
    EXPECT_EQ(value.text(), "Sun, 06 Nov 1994 08:49:41 GMT");
}

TEST(DateValue, RendersSecondsBeforeTheEpochDownwards) {
    DateValue value;
    value.refresh(system_clock::time_point(milliseconds(-500)));
    EXPECT_EQ(value.text(), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(CurrentDate, RenderedOnFirstUseAndStableWithoutRefresh) {
    const std::string first(current_date());
    ASSERT_EQ(first.size(), 29u);
    EXPECT_EQ(first.substr(25), " GMT");
    EXPECT_EQ(current_date(), first);
}

TEST(CurrentDate, EachThreadKeepsItsOwnValue) {
    const char* here = current_date().data();
    const char* there = nullptr;
    std::size_t there_size = 0;
    std::thread other([&] {
        const auto value = current_date();
        there = value.data();
        there_size = value.size();
    });
    other.join();
    EXPECT_NE(here, there);
    EXPECT_EQ(there_size, 29u);
}

}  // namespace
}  // namespace tarnwick::http
