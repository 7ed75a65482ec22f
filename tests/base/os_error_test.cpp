#include "base/os_error.hpp"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The short form reads the description without the library's message
// lookup; it must still say exactly what the library says, unknown codes
// included.
TEST(ShortErrorText, MatchesTheSystemMessageForEveryCode) {
    for (int code = 0; code < 200; ++code) {
        const std::error_code ec(code, std::system_category());
        EXPECT_EQ(short_error_text(ec), ec.message() + " (os error " + std::to_string(code) + ")");
    }
    EXPECT_EQ(short_error_text(std::error_code(2, std::system_category())),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick
