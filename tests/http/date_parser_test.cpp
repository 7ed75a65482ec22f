#include "http/date_parser.hpp"

#include <gtest/gtest.h>

#include "http/date.hpp"

namespace tarnwick::http {
namespace {

constexpr std::int64_t sunday_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(DateParser, AcceptsTheThreeForms) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), sunday_1994);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), sunday_1994);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), sunday_1994);
    EXPECT_EQ(parse_http_date("Sun Nov 16 08:49:37 1994"), sunday_1994 + 10 * 86400);
}

TEST(DateParser, ReadsBackWhatTheServerWrites) {
    for (std::int64_t t : {std::int64_t{0}, sunday_1994, std::int64_t{951782400} /* 2000-02-29 */,
                           std::int64_t{4102444799} /* 2099-12-31 23:59:59 */}) {
        char text[29];
        format_imf_fixdate(t, text);
        EXPECT_EQ(parse_http_date(std::string_view(text, sizeof text)), t) << t;
    }
}

TEST(DateParser, TwoDigitYearsAreNeverFarInTheFuture) {
    // Read in this century, unless that is more than 50 years ahead.
    auto recent = parse_http_date("Thursday, 01-Jan-20 00:00:00 GMT");
    auto old = parse_http_date("Friday, 01-Jan-99 00:00:00 GMT");
    ASSERT_TRUE(recent && old);
    EXPECT_EQ(*recent, 1577836800);  // 2020
    EXPECT_EQ(*old, 915148800);      // 1999
}

TEST(DateParser, RejectsWhatIsNotOneDate) {
    const char* rejected[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",  // a list
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 29 Feb 1900 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun Nov 6 08:49:37 1994",
        "1994-11-06T08:49:37Z",
        "784111777",
    };
    for (const char* text : rejected) EXPECT_FALSE(parse_http_date(text)) << text;
}

}  // namespace
}  // namespace tarnwick::http
