#include "http/body_decoder.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {

// Beside the status so that the test macros find it.
void PrintTo(BodyDecoder::Status s, std::ostream* os) {
    static constexpr const char* names[] = {"need_more", "done", "error"};
    *os << names[static_cast<int>(s)];
}

namespace {

using Status = BodyDecoder::Status;

struct Decoded {
    Status status;
    std::size_t taken;
};

// Feeds `input` in pieces of at most `piece` bytes, as long as the decoder
// wants more and takes what it is given.
Decoded decode_chunked(std::string_view input, std::size_t piece) {
    BodyDecoder decoder = BodyDecoder::chunked();
    std::size_t taken = 0;
    while (taken < input.size() && decoder.status() == Status::need_more) {
        const std::size_t n = decoder.consume(input.substr(taken, piece));
        taken += n;
        if (n == 0) break;
    }
    return {decoder.status(), taken};
}

struct Row {
    const char* name;
    std::string input;
    Status status;
    std::size_t taken;
};

// RFC 9112 section 7.1: a chunk size is hexadecimal without a stated bound;
// one that does not fit in 64 bits ends the body as broken, where a size
// that wrapped around would end it early and leave the rest of the chunk to
// be read as the next request.
std::vector<Row> chunked_rows() {
    return {
        {"one_chunk", "5\r\nhello\r\n0\r\n\r\n", Status::done, 15},
        {"extension_and_trailer", "5;a=b\r\nhello\r\n0\r\nx: y\r\n\r\n", Status::done, 25},
        {"no_size", "\r\n", Status::error, 0},
        {"size_not_hex", "5g\r\n", Status::error, 1},
        {"data_without_crlf", "1\r\nab", Status::error, 4},
        {"largest_size", "ffffffffffffffff\r\n", Status::need_more, 18},
        {"largest_size_upper_case", "FFFFFFFFFFFFFFFF\r\n", Status::need_more, 18},
        {"largest_size_after_leading_zeros", "0000ffffffffffffffff\r\n", Status::need_more, 22},
        {"size_of_2_to_the_64", "10000000000000000\r\n\r\n", Status::error, 16},
        {"size_of_17_digits", "fffffffffffffffff\r\n", Status::error, 16},
    };
}

TEST(BodyDecoder, ChunkedBodiesWholeAndByteByByte) {
    for (const Row& row : chunked_rows()) {
        SCOPED_TRACE(row.name);
        for (std::size_t piece : {row.input.size(), std::size_t{1}}) {
            const Decoded r = decode_chunked(row.input, piece);
            EXPECT_EQ(r.status, row.status) << "pieces of " << piece;
            EXPECT_EQ(r.taken, row.taken) << "pieces of " << piece;
        }
    }
}

TEST(BodyDecoder, BytesAfterTheEndOrAFaultAreNotTaken) {
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    for (const Row& row : chunked_rows()) {
        if (row.status == Status::need_more) continue;
        SCOPED_TRACE(row.name);
        const std::string input = row.input + next;
        const Decoded r = decode_chunked(input, input.size());
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.taken, row.taken);
    }
}

}  // namespace
}  // namespace tarnwick::http
