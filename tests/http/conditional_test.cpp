#include "http/conditional.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

constexpr std::string_view tag = "\"5e1f\"";
constexpr std::int64_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* at_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";

const Validators both{tag, modified};
const Validators tag_only{tag, std::nullopt};
const Validators none{};

struct Case {
    const char* name;
    std::vector<HeaderField> fields;
    Validators validators;
    Precondition expected;
};

TEST(Preconditions, InTheOrderOfEvaluation) {
    using P = Precondition;
    const Case cases[] = {
        {"no conditions", {}, both, P::proceed},
        // If-None-Match: weak comparison; "*" matches any representation.
        {"none-match same tag", {{"if-none-match", "\"5e1f\""}}, both, P::not_modified},
        {"none-match weak form of the tag",
         {{"if-none-match", "W/\"5e1f\""}},
         both,
         P::not_modified},
        {"none-match in a list", {{"if-none-match", "\"a\", \"5e1f\""}}, both, P::not_modified},
        {"none-match over two lines",
         {{"if-none-match", "\"a\""}, {"if-none-match", "\"5e1f\""}},
         both,
         P::not_modified},
        {"none-match other tag", {{"if-none-match", "\"5e1e\""}}, both, P::proceed},
        {"none-match tag without quotes", {{"if-none-match", "5e1f"}}, both, P::proceed},
        {"none-match star", {{"if-none-match", "*"}}, both, P::not_modified},
        {"none-match star without a tag", {{"if-none-match", "*"}}, none, P::not_modified},
        {"none-match tag without a tag", {{"if-none-match", "\"5e1f\""}}, none, P::proceed},
        // If-Match: strong comparison; "*" holds for any representation.
        {"match same tag", {{"if-match", "\"5e1f\""}}, both, P::proceed},
        {"match weak form fails", {{"if-match", "W/\"5e1f\""}}, both, P::failed},
        {"match other tag", {{"if-match", "\"x\""}}, both, P::failed},
        {"match star", {{"if-match", "*"}}, none, P::proceed},
        {"match tag without a tag", {{"if-match", "\"5e1f\""}}, none, P::failed},
        {"match malformed", {{"if-match", "\"5e1f"}}, both, P::failed},
        // If-Modified-Since: only without If-None-Match, only with a date.
        {"modified-since at the time", {{"if-modified-since", at_modified}}, both, P::not_modified},
        {"modified-since later", {{"if-modified-since", after}}, both, P::not_modified},
        {"modified-since earlier", {{"if-modified-since", before}}, both, P::proceed},
        {"modified-since obsolete form",
         {{"if-modified-since", "Sun Nov  6 08:49:37 1994"}},
         both,
         P::not_modified},
        {"modified-since not a date", {{"if-modified-since", "yesterday"}}, both, P::proceed},
        {"modified-since twice",
         {{"if-modified-since", after}, {"if-modified-since", after}},
         both,
         P::proceed},
        {"modified-since without a date shown",
         {{"if-modified-since", after}},
         tag_only,
         P::proceed},
        {"none-match decides over modified-since",
         {{"if-none-match", "\"other\""}, {"if-modified-since", after}},
         both,
         P::proceed},
        // If-Unmodified-Since: only without If-Match.
        {"unmodified-since earlier", {{"if-unmodified-since", before}}, both, P::failed},
        {"unmodified-since at the time", {{"if-unmodified-since", at_modified}}, both, P::proceed},
        {"unmodified-since without a date shown",
         {{"if-unmodified-since", before}},
         tag_only,
         P::proceed},
        {"match decides over unmodified-since",
         {{"if-match", "\"5e1f\""}, {"if-unmodified-since", before}},
         both,
         P::proceed},
        // If-Match is looked at before If-None-Match.
        {"failed match before none-match",
         {{"if-match", "\"x\""}, {"if-none-match", "\"5e1f\""}},
         both,
         P::failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evaluate_preconditions(c.fields, true, c.validators), c.expected) << c.name;
    }
}

TEST(Preconditions, OtherMethodsFailInsteadOfNotModified) {
    std::vector<HeaderField> fields{{"if-none-match", "*"}, {"if-modified-since", after}};
    EXPECT_EQ(evaluate_preconditions(fields, false, both), Precondition::failed);
    std::vector<HeaderField> since{{"if-modified-since", after}};
    EXPECT_EQ(evaluate_preconditions(since, false, both), Precondition::proceed);
}

TEST(IfRange, KeepsTheRangeOnlyForTheCurrentStrongTag) {
    struct RangeCase {
        const char* name;
        std::vector<HeaderField> fields;
        std::optional<std::string_view> expected;
    };
    const RangeCase cases[] = {
        {"no range", {}, std::nullopt},
        {"no range but if-range", {{"if-range", "\"5e1f\""}}, std::nullopt},
        {"range alone", {{"range", "bytes=0-1"}}, "bytes=0-1"},
        {"matching tag", {{"range", "bytes=0-1"}, {"if-range", "\"5e1f\""}}, "bytes=0-1"},
        {"other tag", {{"range", "bytes=0-1"}, {"if-range", "\"5e1e\""}}, std::nullopt},
        {"weak tag", {{"range", "bytes=0-1"}, {"if-range", "W/\"5e1f\""}}, std::nullopt},
        {"tag and more", {{"range", "bytes=0-1"}, {"if-range", "\"5e1f\", \"x\""}}, std::nullopt},
        {"two if-range lines",
         {{"range", "bytes=0-1"}, {"if-range", "\"5e1f\""}, {"if-range", "\"5e1f\""}},
         std::nullopt},
        {"date, even the very one",
         {{"range", "bytes=0-1"}, {"if-range", at_modified}},
         std::nullopt},
        {"two range lines", {{"range", "bytes=0-1"}, {"range", "bytes=2-3"}}, ""},
    };
    for (const RangeCase& c : cases)
        EXPECT_EQ(range_to_honour(c.fields, both), c.expected) << c.name;
}

TEST(EntityTagList, ReadsTheListGrammar) {
    EXPECT_TRUE(entity_tag_list_matches("\"5e1f\"", tag, true));
    EXPECT_TRUE(entity_tag_list_matches(" ,\"a\" ,, \"5e1f\" ,", tag, true));
    EXPECT_TRUE(entity_tag_list_matches("W/\"a\", W/\"5e1f\"", tag, false));
    EXPECT_FALSE(entity_tag_list_matches("W/\"5e1f\"", tag, true));
    EXPECT_FALSE(entity_tag_list_matches("w/\"5e1f\"", tag, false));
    EXPECT_FALSE(entity_tag_list_matches("\"a\" \"5e1f\"", tag, false));     // no comma
    EXPECT_FALSE(entity_tag_list_matches("\"a b\", \"5e1f\"", tag, false));  // space inside a tag
    EXPECT_FALSE(entity_tag_list_matches("", tag, false));
}

}  // namespace
}  // namespace tarnwick::http
