#include "http/range.hpp"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

struct Case {
    const char* name;
    const char* field;
    std::uint64_t size;
    RangeOutcome expected;
};

const Case cases[] = {
    // One range: the bytes asked for, cut at the end of the representation.
    {"first bytes", "bytes=0-499", 10000, ByteRange{0, 500}},
    {"middle", "bytes=500-999", 10000, ByteRange{500, 500}},
    {"one byte", "bytes=9999-9999", 10000, ByteRange{9999, 1}},
    {"last position past the end", "bytes=9500-20000", 10000, ByteRange{9500, 500}},
    {"open-ended", "bytes=9500-", 10000, ByteRange{9500, 500}},
    {"open-ended from zero", "bytes=0-", 10000, ByteRange{0, 10000}},
    {"suffix", "bytes=-500", 10000, ByteRange{9500, 500}},
    {"suffix longer than the file", "bytes=-20000", 10000, ByteRange{0, 10000}},
    {"unit in capitals", "BYTES=0-0", 10, ByteRange{0, 1}},
    {"white space around the range", "bytes= 1-2 ", 10, ByteRange{1, 2}},
    {"empty list elements", "bytes=,1-2,", 10, ByteRange{1, 2}},
    {"leading zeros", "bytes=0001-0002", 10, ByteRange{1, 2}},
    // Numbers beyond 64 bits saturate: past every end as a first position,
    // the end itself as a last position or suffix.
    {"last position beyond 64 bits", "bytes=5-99999999999999999999999", 10, ByteRange{5, 5}},
    {"suffix beyond 64 bits", "bytes=-99999999999999999999999", 10, ByteRange{0, 10}},
    {"first position beyond 64 bits", "bytes=99999999999999999999999-", 10, UnsatisfiableRange{}},
    {"largest 64-bit first position", "bytes=18446744073709551615-", 10, UnsatisfiableRange{}},
    // Nothing of the representation: 416.
    {"starts at the end", "bytes=10000-", 10000, UnsatisfiableRange{}},
    {"starts past the end", "bytes=20000-30000", 10000, UnsatisfiableRange{}},
    {"empty suffix", "bytes=-0", 10000, UnsatisfiableRange{}},
    {"any start of an empty file", "bytes=0-", 0, UnsatisfiableRange{}},
    // An empty file has no byte a suffix could name: whole, that is empty.
    {"suffix of an empty file", "bytes=-5", 0, WholeRepresentation{}},
    // Ignored: the whole representation with 200.
    {"reversed", "bytes=500-499", 10000, WholeRepresentation{}},
    {"reversed past the end", "bytes=20000-10000", 10000, WholeRepresentation{}},
    {"two ranges", "bytes=0-1,5-6", 10000, WholeRepresentation{}},
    {"two ranges one unsatisfiable", "bytes=0-1,20000-", 10000, WholeRepresentation{}},
    {"two unsatisfiable ranges", "bytes=20000-,30000-", 10000, WholeRepresentation{}},
    {"other unit", "items=0-1", 10000, WholeRepresentation{}},
    {"no unit", "=0-1", 10000, WholeRepresentation{}},
    {"no equals sign", "bytes 0-1", 10000, WholeRepresentation{}},
    {"white space before the equals sign", "bytes =0-1", 10000, WholeRepresentation{}},
    {"empty set", "bytes=", 10000, WholeRepresentation{}},
    {"no dash", "bytes=5", 10000, WholeRepresentation{}},
    {"only a dash", "bytes=-", 10000, WholeRepresentation{}},
    {"junk", "bytes=abc-def", 10000, WholeRepresentation{}},
    {"sign", "bytes=+1-2", 10000, WholeRepresentation{}},
    {"negative suffix", "bytes=--5", 10000, WholeRepresentation{}},
    {"second dash", "bytes=1-2-3", 10000, WholeRepresentation{}},
    {"hexadecimal", "bytes=0x10-0x20", 10000, WholeRepresentation{}},
    {"empty field", "", 10000, WholeRepresentation{}},
};

TEST(Range, SelectsWhatTheFieldAsksFor) {
    for (const Case& c : cases) {
        EXPECT_EQ(select_range(c.field, c.size), c.expected) << c.name << ": " << c.field;
    }
}

TEST(Range, ContentRangeValues) {
    EXPECT_EQ(content_range(ByteRange{0, 500}, 10000), "bytes 0-499/10000");
    EXPECT_EQ(content_range(ByteRange{9999, 1}, 10000), "bytes 9999-9999/10000");
    EXPECT_EQ(content_range(ByteRange{0, 1073741824}, 1073741824), "bytes 0-1073741823/1073741824");
    EXPECT_EQ(unsatisfied_content_range(10000), "bytes */10000");
    EXPECT_EQ(unsatisfied_content_range(0), "bytes */0");
}

}  // namespace
}  // namespace tarnwick::http
