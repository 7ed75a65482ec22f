#include "base/os_error.hpp"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

#if defined(_WIN32)

// Windows words its texts in the language of its settings; what is fixed is
// their form: one line, the code, the kind.
TEST(ShortErrorText, IsOneLineOfTheSystemTextAndTheCode) {
    for (int code = 0; code < 16000; ++code) {
        const std::error_code ec(code, std::system_category());
        const std::string text = short_error_text(ec);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        ASSERT_GT(text.size(), suffix.size()) << code;
        ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
        ASSERT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
        const std::string detailed = detailed_error_text(ec);
        ASSERT_EQ(detailed.substr(0, text.size() - suffix.size()),
                  text.substr(0, text.size() - suffix.size()));
    }
    // A code that the system has no text for.
    EXPECT_EQ(short_error_text(std::error_code(0x20000001, std::system_category())),
              "Unknown error 536870913 (os error 536870913)");
}

TEST(DetailedErrorText, NamesTheKindOfWindowsCodes) {
    struct Row {
        int code;
        const char* kind;
    };
    const Row rows[] = {
        {2, "not found"},                  // ERROR_FILE_NOT_FOUND
        {3, "not found"},                  // ERROR_PATH_NOT_FOUND
        {5, "permission denied"},          // ERROR_ACCESS_DENIED
        {32, "resource busy"},             // ERROR_SHARING_VIOLATION
        {123, "invalid filename"},         // ERROR_INVALID_NAME
        {267, "not a directory"},          // ERROR_DIRECTORY
        {1113, "invalid input"},           // ERROR_NO_UNICODE_TRANSLATION
        {10048, "address in use"},         // WSAEADDRINUSE
        {10049, "address not available"},  // WSAEADDRNOTAVAIL
        {10053, "connection aborted"},     // WSAECONNABORTED
        {10054, "connection reset"},       // WSAECONNRESET
        {10057, "not connected"},          // WSAENOTCONN
        {10061, "connection refused"},     // WSAECONNREFUSED
        {1117, "other"},                   // ERROR_IO_DEVICE
    };
    for (const Row& row : rows) {
        const std::string text = detailed_error_text(os_error(row.code));
        EXPECT_TRUE(
            text.ends_with("(os error " + std::to_string(row.code) + ", kind: " + row.kind + ")"))
            << text;
    }
    // The C library's errno values keep their own texts and kinds.
    const std::error_code memory = std::make_error_code(std::errc::not_enough_memory);
    EXPECT_EQ(detailed_error_text(memory), memory.message() + " (os error " +
                                               std::to_string(memory.value()) +
                                               ", kind: out of memory)");
}

#else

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

TEST(DetailedErrorText, NamesTheKind) {
    EXPECT_EQ(detailed_error_text(os_error(98)),
              "Address already in use (os error 98, kind: address in use)");
    EXPECT_EQ(detailed_error_text(std::make_error_code(std::errc::not_enough_memory)),
              "Cannot allocate memory (os error 12, kind: out of memory)");
    EXPECT_EQ(detailed_error_text(os_error(5)), "Input/output error (os error 5, kind: other)");
}

#endif

}  // namespace
}  // namespace tarnwick
