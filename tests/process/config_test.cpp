#include "process/config.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {

// Beside Config so that the test macros find them.
bool operator==(const Config& a, const Config& b) {
    return a.basePath == b.basePath && a.bindAddress == b.bindAddress && a.debug == b.debug &&
           a.shortSizeUnits == b.shortSizeUnits && a.showServerSignature == b.showServerSignature &&
           a.showLastModified == b.showLastModified && a.proxyProtocol == b.proxyProtocol &&
           a.standardHttp == b.standardHttp && a.bindAddressGiven == b.bindAddressGiven;
}

void PrintTo(const Config& c, std::ostream* os) {
    *os << "{basePath=" << testing::PrintToString(c.basePath)
        << " bindAddress=" << testing::PrintToString(c.bindAddress) << " debug=" << c.debug
        << " shortSizeUnits=" << c.shortSizeUnits
        << " showServerSignature=" << int(c.showServerSignature)
        << " proxyProtocol=" << c.proxyProtocol << " showLastModified=" << c.showLastModified
        << " standardHttp=" << c.standardHttp << " bindAddressGiven=" << c.bindAddressGiven << "}";
}

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Accepted files: the whole record is compared.

Config with_base(std::string base) {
    Config c;
    c.basePath = std::move(base);
    return c;
}

struct AcceptCase {
    const char* name;
    std::string input;
    Config expected;
};

const std::vector<AcceptCase>& accept_cases() {
    static const std::vector<AcceptCase> cases = [] {
        std::vector<AcceptCase> v;
        v.push_back(
            {"only_base_path_takes_defaults", R"({"basePath":"/srv/www"})", with_base("/srv/www")});
        {
            Config c;
            c.basePath = "/srv";
            c.bindAddress = "[::1]:80";
            c.bindAddressGiven = true;
            c.debug = true;
            c.shortSizeUnits = true;
            c.showServerSignature = 2;
            c.showLastModified = true;
            v.push_back(
                {"all_fields_in_any_order",
                 " \t\r\n{\"showLastModified\": true, \"showServerSignature\": 2, "
                 "\"shortSizeUnits\": true,\r\n"
                 "  \"debug\": true, \"bindAddress\": \"[::1]:80\", \"basePath\": \"/srv\"}\n\n",
                 c});
        }
        {
            Config c = with_base("x");
            c.debug = false;
            c.showServerSignature = 255;
            v.push_back({"signature_255_and_explicit_false",
                         R"({"basePath":"x","debug":false,"showServerSignature":255})", c});
        }
        v.push_back(
            {"unknown_keys_with_nested_values_are_skipped",
             R"({"extra":{"basePath":5,"debug":[null,{"a":[[]]}]},"basePath":"b","list":[1,-2.5e3,"s",true,null],)"
             R"("extra":{"x":{}},"n":null,"t":true,"f":1.0})",
             with_base("b")});
        v.push_back({"differently_cased_key_is_unknown",
                     R"({"BasePath":5,"basepath":null,"basePath":"b","Debug":"y"})",
                     with_base("b")});
        v.push_back({"text_kept_exactly_after_unescaping",
                     R"({"basePath":"  C:\\srv\/ \"q\"\t\u00e9\ud83d\ude00 "})",
                     with_base("  C:\\srv/ \"q\"\t\xc3\xa9\xf0\x9f\x98\x80 ")});
        v.push_back({"escaped_nul_kept_in_text", R"({"basePath":"a\u0000b"})", with_base("a\0b"s)});
        v.push_back({"relative_path_and_trailing_separator_kept", R"({"basePath":"./www/"})",
                     with_base("./www/")});
        {
            Config c = with_base("x");
            c.bindAddress = "localhost:8080";
            c.bindAddressGiven = true;
            v.push_back({"host_name_in_bind_address_is_not_checked_here",
                         R"({"basePath":"x","bindAddress":"localhost:8080"})", c});
        }
        {
            Config c = with_base("/srv");
            c.standardHttp = true;
            v.push_back({"standard_http_on", R"({"standardHttp":true,"basePath":"/srv"})", c});
            v.push_back({"standard_http_explicitly_off",
                         R"({"basePath":"/srv","standardHttp":false})", with_base("/srv")});
        }
        {
            // Written out, the default address counts as given all the same.
            Config c = with_base("/srv");
            c.bindAddressGiven = true;
            v.push_back({"bind_address_written_as_the_default",
                         R"({"basePath":"/srv","bindAddress":"127.0.0.1:8080"})", c});
            v.push_back({"bind_address_given_by_position", R"(["/srv","127.0.0.1:8080"])", c});
        }
        v.push_back({"array_with_one_string", R"(["/srv"])", with_base("/srv")});
        {
            Config c = with_base("/srv");
            c.bindAddress = "0.0.0.0:1";
            c.bindAddressGiven = true;
            c.debug = true;
            v.push_back(
                {"partial_array_takes_defaults_for_the_rest", R"(["/srv","0.0.0.0:1",true])", c});
        }
        {
            Config c = with_base("/srv");
            c.bindAddress = "0.0.0.0:1";
            c.bindAddressGiven = true;
            c.shortSizeUnits = true;
            c.showServerSignature = 1;
            c.showLastModified = true;
            v.push_back({"array_with_all_six", R"(["/srv","0.0.0.0:1",false,true,1,true])", c});
        }
        {
            Config c = with_base("x");
            c.bindAddress = "unix:/run/tarnwick/http.sock";
            c.bindAddressGiven = true;
            c.proxyProtocol = true;
            v.push_back(
                {"proxy_protocol_by_name",
                 R"({"proxyProtocol":true,"basePath":"x","bindAddress":"unix:/run/tarnwick/http.sock"})",
                 c});
        }
        return v;
    }();
    return cases;
}

class ParseConfigAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ParseConfigAccepts, BuildsTheRecord) {
    const auto result = parse_config(GetParam().input);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Config, ParseConfigAccepts, testing::ValuesIn(accept_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Rejected files: the cause is compared in full, position included.

struct RejectCase {
    const char* name;
    std::string input;
    std::string cause;
};

const std::vector<RejectCase>& reject_cases() {
    static const std::vector<RejectCase> cases = {
        // Record content.
        {"empty_object", "{}", "missing field `basePath` at line 1 column 2"},
        {"only_misspelt_base_path", R"({"BasePath":"x"})",
         "missing field `basePath` at line 1 column 16"},
        {"null_for_boolean", R"({"basePath":"x","debug":null})",
         "invalid type: null, expected a boolean at line 1 column 28"},
        {"integer_for_boolean", R"({"basePath":"x","shortSizeUnits":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 34"},
        {"string_for_boolean", R"({"basePath":"x","showLastModified":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 41"},
        {"null_for_base_path", R"({"basePath":null})",
         "invalid type: null, expected a string at line 1 column 16"},
        {"integer_for_base_path", R"({"basePath":5})",
         "invalid type: integer `5`, expected a string at line 1 column 13"},
        {"list_for_base_path", R"({"basePath":["x"]})",
         "invalid type: sequence, expected a string at line 1 column 13"},
        {"map_for_bind_address", R"({"basePath":"x","bindAddress":{}})",
         "invalid type: map, expected a string at line 1 column 31"},
        {"boolean_for_bind_address", R"({"basePath":"x","bindAddress":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 35"},
        {"signature_256", R"({"basePath":"x","showServerSignature":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 41"},
        {"signature_minus_one", R"({"basePath":"x","showServerSignature":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 40"},
        {"signature_beyond_32_bits", R"({"basePath":"x","showServerSignature":99999999999})",
         "invalid value: integer `99999999999`, expected u8 at line 1 column 49"},
        {"signature_very_negative",
         R"({"basePath":"x","showServerSignature":-9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 58"},
        {"signature_beyond_64_bits",
         R"({"basePath":"x","showServerSignature":100000000000000000000})",
         "invalid value: integer `100000000000000000000`, expected u8 at line 1 column 59"},
        {"signature_beyond_64_bits_negative",
         R"({"basePath":"x","showServerSignature":-100000000000000000000})",
         "invalid value: integer `-100000000000000000000`, expected u8 at line 1 column 60"},
        {"integer_beyond_64_bits_for_flag", R"({"basePath":"x","debug":18446744073709551616})",
         "invalid type: integer `18446744073709551616`, expected a boolean at line 1 column 44"},
        {"signature_1_0", R"({"basePath":"x","showServerSignature":1.0})",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 41"},
        {"signature_zero_with_exponent", R"({"basePath":"a","showServerSignature":0e40})",
         "invalid type: floating point `0.0`, expected u8 at line 1 column 42"},
        {"signature_5e0", R"({"basePath":"x","showServerSignature":5e0})",
         "invalid type: floating point `5.0`, expected u8 at line 1 column 41"},
        {"signature_1_5", R"({"basePath":"x","showServerSignature":1.5})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 41"},
        {"signature_quoted", R"({"basePath":"x","showServerSignature":"5"})",
         "invalid type: string \"5\", expected u8 at line 1 column 41"},
        {"signature_true", R"({"basePath":"x","showServerSignature":true})",
         "invalid type: boolean `true`, expected u8 at line 1 column 42"},
        {"duplicate_base_path", R"({"basePath":"a","basePath":"b"})",
         "duplicate field `basePath` at line 1 column 26"},
        {"duplicate_after_unknown_keys", R"({"debug":true,"x":1,"x":2,"debug":true})",
         "duplicate field `debug` at line 1 column 33"},
        {"type_error_on_later_line", "{\n  \"basePath\": \"x\",\n  \"debug\": 1\n}",
         "invalid type: integer `1`, expected a boolean at line 3 column 12"},
        {"found_string_shown_escaped", R"({"basePath":"x","debug":"a\"b\\c\nd\u0001"})",
         "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean at line 1 column 42"},
        // Top-level shape.
        {"top_level_string", R"("x")",
         "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"top_level_integer", "5",
         "invalid type: integer `5`, expected struct Config at line 1 column 1"},
        {"top_level_null", " null",
         "invalid type: null, expected struct Config at line 1 column 5"},
        {"top_level_true", "true",
         "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
        {"empty_array", "[]",
         "invalid length 0, expected struct Config with 6 elements at line 1 column 2"},
        {"array_of_seven", R"(["x","a",true,true,1,true,null])",
         "trailing characters at line 1 column 30"},
        {"array_of_seven_with_a_list_last", R"(["x","a",true,true,1,true,[]])",
         "trailing characters at line 1 column 27"},
        // The settings added after the array form are taken by name only.
        {"array_of_seven_with_proxy_protocol_last", R"(["x","a",true,true,1,true,true])",
         "trailing characters at line 1 column 30"},
        {"null_for_proxy_protocol", R"({"basePath":"x","proxyProtocol":null})",
         "invalid type: null, expected a boolean at line 1 column 36"},
        {"duplicate_proxy_protocol",
         R"({"proxyProtocol":false,"basePath":"x","proxyProtocol":true})",
         "duplicate field `proxyProtocol` at line 1 column 53"},
        {"standard_http_null", R"({"basePath":"x","standardHttp":null})",
         "invalid type: null, expected a boolean at line 1 column 35"},
        {"standard_http_integer", R"({"basePath":"x","standardHttp":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        {"duplicate_standard_http", R"({"standardHttp":true,"basePath":"x","standardHttp":true})",
         "duplicate field `standardHttp` at line 1 column 50"},
        {"array_with_wrong_kind", R"(["x",5])",
         "invalid type: integer `5`, expected a string at line 1 column 6"},
        {"array_with_null_first", "[null]",
         "invalid type: null, expected a string at line 1 column 5"},
        // Syntax, as the file is read.
        {"empty_file", "", "EOF while parsing a value at line 1 column 0"},
        {"only_whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte_order_mark", "\xEF\xBB\xBF{\"basePath\":\"x\"}",
         "expected value at line 1 column 1"},
        {"leading_comment", "// c\n{\"basePath\":\"x\"}", "expected value at line 1 column 1"},
        {"comment_inside", R"({/* c */"basePath":"x"})", "key must be a string at line 1 column 2"},
        {"trailing_comment", R"({"basePath":"x"} // c)", "trailing characters at line 1 column 18"},
        {"second_value", R"({"basePath":"x"} {})", "trailing characters at line 1 column 18"},
        {"second_value_after_newline", "{\"basePath\":\"x\"}\n[]",
         "trailing characters at line 2 column 1"},
        {"nul_after_value", "{\"basePath\":\"x\"}\0"s, "trailing characters at line 1 column 17"},
        {"trailing_comma_in_object", R"({"basePath":"x",})", "trailing comma at line 1 column 17"},
        {"trailing_comma_in_array", R"(["x", ])", "trailing comma at line 1 column 7"},
        {"trailing_comma_in_skipped_value", R"({"basePath":"x","o":[1,]})",
         "trailing comma at line 1 column 24"},
        {"key_not_a_string", R"({1:2})", "key must be a string at line 1 column 2"},
        {"comma_without_key", R"({,})", "key must be a string at line 1 column 2"},
        {"missing_colon", R"({"basePath" "x"})", "expected `:` at line 1 column 13"},
        {"missing_comma_in_object", R"({"basePath":"x" "debug":true})",
         "expected `,` or `}` at line 1 column 17"},
        {"missing_comma_in_array", R"(["x" true])", "expected `,` or `]` at line 1 column 6"},
        {"bad_literal", R"({"basePath":"x","debug":tru})", "expected value at line 1 column 28"},
        {"single_quotes", R"({'basePath':'x'})", "key must be a string at line 1 column 2"},
        {"eof_in_object", "{", "EOF while parsing an object at line 1 column 1"},
        {"eof_after_key", R"({"basePath")", "EOF while parsing an object at line 1 column 11"},
        {"eof_after_colon", R"({"basePath":)", "EOF while parsing a value at line 1 column 12"},
        {"eof_in_string", R"({"basePath":"x)", "EOF while parsing a string at line 1 column 14"},
        {"eof_after_member", "{\"basePath\":\"x\"\n",
         "EOF while parsing an object at line 2 column 0"},
        {"eof_in_list", "[", "EOF while parsing a list at line 1 column 1"},
        {"eof_after_element_comma", R"(["x",)", "EOF while parsing a list at line 1 column 5"},
        {"eof_after_element", R"(["x")", "EOF while parsing a list at line 1 column 4"},
        {"eof_in_literal", R"({"basePath":"x","debug":tr)",
         "EOF while parsing a value at line 1 column 26"},
        {"eof_in_escape", R"({"basePath":"x\)", "EOF while parsing a string at line 1 column 15"},
        {"eof_in_unicode_escape", R"({"basePath":"\u12)",
         "EOF while parsing a string at line 1 column 17"},
        {"invalid_escape", R"({"basePath":"\x"})", "invalid escape at line 1 column 15"},
        {"invalid_hex_escape", R"({"basePath":"\u12G4"})", "invalid escape at line 1 column 18"},
        {"lone_surrogate", R"({"basePath":"\ud800x"})",
         "invalid unicode code point at line 1 column 20"},
        {"lone_low_surrogate", R"({"basePath":"a\udc00"})",
         "lone trailing surrogate in hex escape at line 1 column 21"},
        {"lone_low_surrogate_in_an_unknown_key", R"({"\ude00x":1,"basePath":"a"})",
         "lone trailing surrogate in hex escape at line 1 column 10"},
        {"surrogate_pair_with_bad_low_half", R"({"basePath":"\ud800\u0041"})",
         "invalid unicode code point at line 1 column 25"},
        {"raw_tab_in_string", "{\"basePath\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {"raw_nul_in_string", "{\"basePath\":\"a\0b\"}"s,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {"raw_newline_in_string", "{\"basePath\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"minus_without_digits", R"({"basePath":"x","o":-a})",
         "invalid number at line 1 column 22"},
        {"fraction_without_digits", R"({"basePath":"x","o":1.})",
         "invalid number at line 1 column 23"},
        {"exponent_without_digits", R"({"basePath":"x","o":1e+})",
         "invalid number at line 1 column 24"},
        {"leading_plus", R"({"basePath":"x","o":+1})", "expected value at line 1 column 21"},
        {"number_out_of_range", R"({"basePath":"x","o":1e400})",
         "number out of range at line 1 column 25"},
        // Not UTF-8: checked before any JSON, so no position.
        {"invalid_byte", "{\"basePath\":\"\xFF\"}", "stream did not contain valid UTF-8"},
        {"overlong_slash", "{\"basePath\":\"\xC0\xAF\"}", "stream did not contain valid UTF-8"},
        {"encoded_surrogate", "{\"basePath\":\"\xED\xA0\x80\"}",
         "stream did not contain valid UTF-8"},
        {"above_max_code_point", "{\"basePath\":\"\xF4\x90\x80\x80\"}",
         "stream did not contain valid UTF-8"},
        {"truncated_sequence_at_end", "{\"basePath\":\"x\"}\xE2\x82",
         "stream did not contain valid UTF-8"},
        {"lone_continuation_byte", "\x80{}", "stream did not contain valid UTF-8"},
    };
    return cases;
}

class ParseConfigRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseConfigRejects, NamesTheCause) {
    const auto result = parse_config(GetParam().input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(Config, ParseConfigRejects, testing::ValuesIn(reject_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ParseConfig, AcceptsValidMultiByteText) {
    const auto result = parse_config(
        "{\"basePath\":\"\xE2\x82\xAC \xF0\x90\x8D\x88 \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"}");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->basePath, "\xE2\x82\xAC \xF0\x90\x8D\x88 \xEF\xBF\xBF \xF4\x8F\xBF\xBF");
}

TEST(ParseConfig, DeepNestingInAnUnknownValueDoesNotExhaustTheStack) {
    constexpr std::size_t depth = 200000;
    std::string nested =
        R"({"basePath":"x","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto ok = parse_config(nested);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->basePath, "x");

    const std::string open = R"({"deep":)" + std::string(depth, '[');
    const auto cut = parse_config(open);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(),
              "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

// ---------------------------------------------------------------------------
// Files.

// What the system says when the file is missing, and when it is a folder.
// Windows words its texts in the language of its settings, so there only
// the code and the kind are compared.
#if defined(_WIN32)
constexpr bool whole_texts = false;
constexpr std::string_view missing_file_error = "(os error 2, kind: not found)";
constexpr std::string_view folder_error = "(os error 5, kind: permission denied)";
constexpr const char* missing_file_report = "parameter\\.: .+ \\(os error 2, kind: not found\\)\n$";
#else
constexpr bool whole_texts = true;
constexpr std::string_view missing_file_error =
    "No such file or directory (os error 2, kind: not found)";
constexpr std::string_view folder_error = "Is a directory (os error 21, kind: is a directory)";
constexpr const char* missing_file_report =
    "parameter\\.: No such file or directory \\(os error 2, kind: not found\\)\n$";
#endif

void expect_os_error(const std::string& text, std::string_view expected) {
    if (whole_texts) {
        EXPECT_EQ(text, expected);
    } else {
        EXPECT_TRUE(text.ends_with(expected)) << text;
        EXPECT_GT(text.size(), expected.size() + 1) << text;
        EXPECT_FALSE(text.starts_with("Unknown error")) << text;
    }
}

// The path as load_config_file takes it.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

class TempDir {
public:
    TempDir() {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() /
                    ("tw_config_" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

TEST(LoadConfigFile, ReadsAndParsesTheFile) {
    const TempDir dir;
    const auto file = dir.write("config.json", "{\"basePath\":\"/srv\",\n\"debug\":true}\n");
    const auto result = load_config_file(utf8(file).c_str());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->basePath, "/srv");
    EXPECT_TRUE(result->debug);
}

TEST(LoadConfigFile, ReportsParseErrorsOfTheContent) {
    const TempDir dir;
    const auto file = dir.write("config.json", "\xEF\xBB\xBF{\"basePath\":\"/srv\"}");
    const auto result = load_config_file(utf8(file).c_str());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "expected value at line 1 column 1");
}

TEST(LoadConfigFile, MissingFileGivesTheDetailedOsError) {
    const TempDir dir;
    const auto result = load_config_file(utf8(dir.path() / "config.json").c_str());
    ASSERT_FALSE(result.has_value());
    expect_os_error(result.error(), missing_file_error);
}

TEST(LoadConfigFile, DirectoryNamedConfigJsonFails) {
    const TempDir dir;
    const auto sub = dir.path() / "config.json";
    std::filesystem::create_directory(sub);
    const auto result = load_config_file(utf8(sub).c_str());
    ASSERT_FALSE(result.has_value());
    expect_os_error(result.error(), folder_error);
}

// ---------------------------------------------------------------------------
// The process-wide record.

class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDirectory() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

TEST(ConfigDeathTest, FailedLoadWritesTheReportLineAndExits) {
    // Run in a fresh process so that a record loaded by another test in this
    // binary does not hide the failure.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    dir.write("config.json", R"({"basePath":"x","showServerSignature":256})");
    EXPECT_EXIT(
        {
            ScopedWorkingDirectory cwd(dir.path());
            config();
        },
        testing::ExitedWithCode(2),
        "^Missing or invalid \"config\\.json\"\\. Must be in current directory and contain valid "
        "JSON with a "
        "\"basePath\" parameter\\.: invalid value: integer `256`, expected u8 at line 1 column "
        "41\n$");
}

TEST(ConfigDeathTest, MissingFileInTheWorkingDirectoryExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    EXPECT_EXIT(
        {
            ScopedWorkingDirectory cwd(dir.path());
            config();
        },
        testing::ExitedWithCode(2), missing_file_report);
}

TEST(Config, LoadsOnceAndEveryThreadSeesTheSameRecord) {
    const TempDir dir;
    dir.write("config.json", R"({"basePath":"/first","showServerSignature":1})");
    std::vector<const Config*> seen(8, nullptr);
    {
        ScopedWorkingDirectory cwd(dir.path());
        std::vector<std::thread> threads;
        threads.reserve(seen.size());
        for (const Config*& slot : seen) threads.emplace_back([&slot] { slot = &config(); });
        for (auto& t : threads) t.join();
        // A later edit has no effect on the loaded record.
        dir.write("config.json", R"({"basePath":"/second"})");
        EXPECT_EQ(&config(), seen[0]);
    }
    for (const Config* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(seen[0]->basePath, "/first");
    EXPECT_EQ(seen[0]->showServerSignature, 1);
}

}  // namespace
}  // namespace tarnwick
