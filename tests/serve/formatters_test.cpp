#include "serve/formatters.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct SizeCase {
    const char* name;
    std::uint64_t size;
    const char* long_text;
    const char* short_text;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FormatSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizeTest, LongUnits) {
    EXPECT_EQ(format_size(GetParam().size, SizeUnits::long_names), GetParam().long_text);
}

TEST_P(FormatSizeTest, ShortUnits) {
    EXPECT_EQ(format_size(GetParam().size, SizeUnits::short_names), GetParam().short_text);
}

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

INSTANTIATE_TEST_SUITE_P(
    Units, FormatSizeTest,
    ::testing::Values(SizeCase{"zero_has_no_unit", 0, "0", "0"},
                      SizeCase{"one_byte_no_singular", 1, "1 bytes", "1"},
                      SizeCase{"largest_plain_count", 1023, "1023 bytes", "1023"},
                      SizeCase{"first_kib", 1024, "1.0 kiB", "1.0K"},
                      SizeCase{"rounds_down", 1126, "1.1 kiB", "1.1K"},
                      SizeCase{"tie_1_25_to_even", 1280, "1.2 kiB", "1.2K"},
                      SizeCase{"exact_half", 1536, "1.5 kiB", "1.5K"},
                      SizeCase{"tie_1_75_to_even", 1792, "1.8 kiB", "1.8K"},
                      SizeCase{"unit_chosen_before_rounding", 1048575, "1024.0 kiB", "1024.0K"},
                      SizeCase{"ten_mib", 10485760, "10.0 MiB", "10.0M"},
                      SizeCase{"mib_rounded", 123456789, "117.7 MiB", "117.7M"},
                      SizeCase{"first_gib", bit(30), "1.0 GiB", "1.0G"},
                      SizeCase{"first_tib", bit(40), "1.0 TiB", "1.0T"},
                      SizeCase{"first_pib", bit(50), "1.0 PiB", "1.0P"},
                      SizeCase{"no_unit_above_pib", bit(60), "1024.0 PiB", "1024.0P"},
                      SizeCase{"largest_count", std::numeric_limits<std::uint64_t>::max(),
                               "16384.0 PiB", "16384.0P"}),
    [](const auto& row) { return std::string(row.param.name); });

struct DateCase {
    const char* name;
    std::int64_t seconds;
    const char* text;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class FormatDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(FormatDateTest, Text) { EXPECT_EQ(format_date(GetParam().seconds), GetParam().text); }

// Year range boundary instants were derived independently by counting days
// per proleptic Gregorian year from 0001-01-01.
INSTANTIATE_TEST_SUITE_P(
    Calendar, FormatDateTest,
    ::testing::Values(DateCase{"epoch", 0, "01-Jan-1970 00:00"},
                      DateCase{"seconds_dropped", 59, "01-Jan-1970 00:00"},
                      DateCase{"first_minute", 60, "01-Jan-1970 00:01"},
                      DateCase{"last_second_of_day", 86399, "01-Jan-1970 23:59"},
                      DateCase{"negative_floors_to_previous_day", -1, "31-Dec-1969 23:59"},
                      DateCase{"leap_day_of_century_leap_year", 951782400, "29-Feb-2000 00:00"},
                      DateCase{"recent", 1700000000, "14-Nov-2023 22:13"},
                      DateCase{"last_four_digit_year", 253402300799, "31-Dec-9999 23:59"},
                      DateCase{"five_digit_year", 253402300800, "01-Jan-10000 00:00"},
                      DateCase{"far_future", std::int64_t{1} << 62, "(unknown)"},
                      DateCase{"year_zero_leap_day", -62162121600, "29-Feb-0000 00:00"},
                      DateCase{"negative_year_padded_with_sign", -62193612360, "01-Mar--001 12:34"},
                      DateCase{"small_year_padded", -61993446900, "04-Jul-0005 06:05"},
                      DateCase{"first_day_in_range", -8334601228800, "01-Jan--262143 00:00"},
                      DateCase{"last_day_in_range", 8210266876799, "31-Dec-262142 23:59"},
                      DateCase{"first_day_after_range", 8210266876800, "(unknown)"},
                      DateCase{"last_day_before_range", -8334601228801, "(unknown)"},
                      DateCase{"int64_min", std::numeric_limits<std::int64_t>::min(), "(unknown)"},
                      DateCase{"int64_max", std::numeric_limits<std::int64_t>::max(), "(unknown)"}),
    [](const auto& row) { return std::string(row.param.name); });

// The listing builds its page in one buffer; the append forms must add to it,
// not replace it.
TEST(FormattersAppend, AddsToExistingText) {
    std::string out = "<td>";
    append_size(out, 1536, SizeUnits::long_names);
    out += "</td><td>";
    append_date(out, 0);
    out += "</td><td>";
    append_size(out, 0, SizeUnits::short_names);
    EXPECT_EQ(out, "<td>1.5 kiB</td><td>01-Jan-1970 00:00</td><td>0");
}

}  // namespace
}  // namespace tarnwick
