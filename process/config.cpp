#include "process/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/file_reading.hpp"
#include "process/console.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view lone_surrogate = "lone trailing surrogate in hex escape";

// ---------------------------------------------------------------------------
// Positions. A position is given as the number of bytes consumed when the
// problem showed: the line is 1 + the line feeds among them, the column the
// number of them on the last line. So the offending byte itself is column C
// (1-based), and at the end of the input the column is that of the last byte.

std::string at_position(std::string_view content, std::size_t consumed) {
    if (consumed > content.size()) consumed = content.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (content[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// ---------------------------------------------------------------------------
// Texts for what was found where something else was expected.

std::string found_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "string \"";
    out.reserve(out.size() + s.size() + 1);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // Keep the report on one line and free of terminal controls.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string found_float(double d) {
    std::array<char, 32> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string text(buf.data(), res.ptr);
    // Shortest form of an integral value has no point: show it as a float.
    if (text.find_first_of(".enai") == std::string::npos) text += ".0";
    return "floating point `" + text + "`";
}

// ---------------------------------------------------------------------------
// The settings handler: receives the reader's events and builds the record.

enum class Field {
    base_path,
    bind_address,
    debug,
    short_size_units,
    show_server_signature,
    show_last_modified,
    proxy_protocol,
    standard_http
};
constexpr std::size_t field_count = 8;
constexpr std::array<std::string_view, field_count> field_names = {
    "basePath",         "bindAddress",   "debug",        "shortSizeUnits", "showServerSignature",
    "showLastModified", "proxyProtocol", "standardHttp",
};
// The array form supplies the first six fields by position; the opt-in
// settings that came later are only ever given by name, so an array of
// seven elements stays an error.
constexpr std::size_t array_field_count = 6;

enum class Kind { string, boolean, u8 };

constexpr Kind kind_of(Field f) {
    switch (f) {
        case Field::base_path:
        case Field::bind_address: return Kind::string;
        case Field::show_server_signature: return Kind::u8;
        default: return Kind::boolean;
    }
}

std::string expected_text(Kind k) {
    switch (k) {
        case Kind::string: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::u8: break;
    }
    return "u8";
}

class ConfigHandler {
public:
    explicit ConfigHandler(const rapidjson::MemoryStream& stream) : stream_(stream) {}

    bool Null() {
        return scalar([] { return std::string("null"); }, [](Config&, Field) { return false; });
    }

    bool Bool(bool b) {
        return scalar([b] { return std::string(b ? "boolean `true`" : "boolean `false`"); },
                      [b](Config& c, Field f) {
                          if (kind_of(f) != Kind::boolean) return false;
                          if (f == Field::debug)
                              c.debug = b;
                          else if (f == Field::short_size_units)
                              c.shortSizeUnits = b;
                          else if (f == Field::proxy_protocol)
                              c.proxyProtocol = b;
                          else if (f == Field::show_last_modified)
                              c.showLastModified = b;
                          else
                              c.standardHttp = b;
                          return true;
                      });
    }

    bool Int(int i) { return signed_integer(i); }
    bool Int64(std::int64_t i) { return signed_integer(i); }
    bool Uint(unsigned u) { return unsigned_integer(u); }
    bool Uint64(std::uint64_t u) { return unsigned_integer(u); }

    bool Double(double d) {
        return scalar([d] { return found_float(d); }, [](Config&, Field) { return false; });
    }

    // Numbers arrive as their literal text and are converted here with the
    // standard library: RapidJSON 1.1.0's own conversion of some literals
    // (such as 0e40) relies on undefined behaviour.
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        const char* end = s + length;
        if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
            if (*s == '-') {
                std::int64_t i = 0;
                if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) {
                    return signed_integer(i);
                }
            } else {
                std::uint64_t u = 0;
                if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) {
                    return unsigned_integer(u);
                }
            }
            // An integer beyond 64 bits is still an integer, shown as written.
            return integer(std::string(s, length), false);
        }
        // Fractions and exponents are floating point.
        double d = 0;
        std::from_chars(s, end, d);
        return Double(d);
    }

    bool String(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view text(s, length);
        // The content is UTF-8, so only an escaped low surrogate without a
        // high one before it can make a string that is not text.
        if (!is_valid_utf8(text)) return fail_after_token(std::string(lone_surrogate));
        return scalar([text] { return found_string(text); },
                      [text](Config& c, Field f) {
                          if (kind_of(f) != Kind::string) return false;
                          if (f == Field::base_path) {
                              c.basePath.assign(text);
                          } else {
                              c.bindAddress.assign(text);
                              c.bindAddressGiven = true;
                          }
                          return true;
                      });
    }

    bool StartObject() { return open("map"); }
    bool StartArray() { return open("sequence"); }

    bool Key(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view key(s, length);
        if (!is_valid_utf8(key)) return fail_after_token(std::string(lone_surrogate));
        if (skip_depth_ > 0) return true;
        pending_ = no_field;
        for (std::size_t i = 0; i < field_count; ++i) {
            if (field_names[i] != key) continue;
            if (seen_[i]) return fail_after_token("duplicate field `" + std::string(key) + "`");
            pending_ = static_cast<int>(i);
            break;
        }
        return true;
    }

    bool EndObject(rapidjson::SizeType) {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (!seen_[0]) return fail_at_bracket("missing field `basePath`");
        return true;
    }

    bool EndArray(rapidjson::SizeType) {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (next_position_ == 0)
            return fail_at_bracket("invalid length 0, expected struct Config with 6 elements");
        return true;
    }

    Config& config() { return config_; }
    const std::string& message() const { return message_; }
    std::size_t consumed() const { return consumed_; }

private:
    static constexpr int no_field = -1;
    enum class Shape { none, object, array };

    // The field that the value now arriving inside the top-level object or
    // array belongs to, or no_field if it is to be ignored; fails for a value
    // beyond the last field of the array form.
    bool target(bool is_bracket, int& field) {
        if (shape_ == Shape::object) {
            field = pending_;
            pending_ = no_field;
            return true;
        }
        if (next_position_ >= array_field_count) return fail(is_bracket, "trailing characters");
        field = static_cast<int>(next_position_++);
        return true;
    }

    template <typename Found, typename Store>
    bool scalar(Found found, Store store) {
        if (skip_depth_ > 0) return true;
        if (shape_ == Shape::none)
            return fail_after_token("invalid type: " + found() + ", expected struct Config");
        int field;
        if (!target(false, field)) return false;
        if (field == no_field) return true;
        const auto f = static_cast<Field>(field);
        if (!store(config_, f)) return type_error(f, found(), false);
        seen_[static_cast<std::size_t>(field)] = true;
        return true;
    }

    template <typename T>
    bool signed_integer(T i) {
        if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
        return integer(std::to_string(i), false);
    }

    bool unsigned_integer(std::uint64_t u) { return integer(std::to_string(u), u <= 255, u); }

    bool integer(const std::string& written, bool fits_u8, std::uint64_t value = 0) {
        if (skip_depth_ > 0) return true;
        const std::string found = "integer `" + written + "`";
        if (shape_ == Shape::none)
            return fail_after_token("invalid type: " + found + ", expected struct Config");
        int field;
        if (!target(false, field)) return false;
        if (field == no_field) return true;
        const auto f = static_cast<Field>(field);
        if (kind_of(f) != Kind::u8) return type_error(f, found, false);
        if (!fits_u8) return fail_after_token("invalid value: " + found + ", expected u8");
        config_.showServerSignature = static_cast<std::uint8_t>(value);
        seen_[static_cast<std::size_t>(field)] = true;
        return true;
    }

    bool open(const char* found) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (shape_ == Shape::none) {
            shape_ = std::string_view(found) == "map" ? Shape::object : Shape::array;
            return true;
        }
        int field;
        if (!target(true, field)) return false;
        if (field == no_field) {
            // An unknown key's value: skip it with everything inside.
            skip_depth_ = 1;
            return true;
        }
        return type_error(static_cast<Field>(field), found, true);
    }

    bool type_error(Field f, const std::string& found, bool is_bracket) {
        return fail(is_bracket,
                    "invalid type: " + found + ", expected " + expected_text(kind_of(f)));
    }

    // Scalars, keys: the reader has moved past the token.
    bool fail_after_token(std::string message) { return fail(false, std::move(message)); }
    // Brackets: the reader calls us while it stands on the bracket.
    bool fail_at_bracket(std::string message) { return fail(true, std::move(message)); }

    bool fail(bool is_bracket, std::string message) {
        message_ = std::move(message);
        consumed_ = stream_.Tell() + (is_bracket ? 1 : 0);
        return false;
    }

    const rapidjson::MemoryStream& stream_;
    Config config_;
    Shape shape_ = Shape::none;
    int pending_ = no_field;
    std::size_t next_position_ = 0;  // array form: index of the next element
    std::size_t skip_depth_ = 0;
    std::array<bool, field_count> seen_{};
    std::string message_;
    std::size_t consumed_ = 0;
};

// ---------------------------------------------------------------------------
// Syntax errors: the reader's codes mapped onto our messages. Each code has
// its text and the text used when the input ended at that point.

struct SyntaxText {
    std::string_view text;
    std::string_view at_eof;
};

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";

constexpr std::array<SyntaxText, rapidjson::kParseErrorUnspecificSyntaxError + 1> syntax_texts =
    [] {
        using namespace rapidjson;
        std::array<SyntaxText, kParseErrorUnspecificSyntaxError + 1> t{};
        t[kParseErrorNone] = {"expected value", eof_value};
        t[kParseErrorDocumentEmpty] = {"expected value", eof_value};
        t[kParseErrorDocumentRootNotSingular] = {"trailing characters", "trailing characters"};
        t[kParseErrorValueInvalid] = {"expected value", eof_value};
        t[kParseErrorObjectMissName] = {"key must be a string", eof_object};
        t[kParseErrorObjectMissColon] = {"expected `:`", eof_object};
        t[kParseErrorObjectMissCommaOrCurlyBracket] = {"expected `,` or `}`", eof_object};
        t[kParseErrorArrayMissCommaOrSquareBracket] = {"expected `,` or `]`", eof_list};
        t[kParseErrorStringUnicodeEscapeInvalidHex] = {"invalid escape", eof_string};
        t[kParseErrorStringUnicodeSurrogateInvalid] = {"invalid unicode code point", eof_string};
        t[kParseErrorStringEscapeInvalid] = {"invalid escape", eof_string};
        // Only a NUL byte (or the end) stops the reader short of the closing quote.
        t[kParseErrorStringMissQuotationMark] = {control_character, eof_string};
        t[kParseErrorStringInvalidEncoding] = {"invalid unicode code point", eof_string};
        t[kParseErrorNumberTooBig] = {"number out of range", "number out of range"};
        t[kParseErrorNumberMissFraction] = {"invalid number", eof_value};
        t[kParseErrorNumberMissExponent] = {"invalid number", eof_value};
        t[kParseErrorTermination] = {"expected value", eof_value};
        t[kParseErrorUnspecificSyntaxError] = {"expected value", eof_value};
        return t;
    }();

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The last byte before `pos` that is not JSON whitespace, or 0.
char previous_token_byte(std::string_view content, std::size_t pos) {
    while (pos > 0) {
        --pos;
        if (!is_json_space(content[pos])) return content[pos];
    }
    return 0;
}

std::string describe_syntax_error(std::string_view content, rapidjson::ParseErrorCode code,
                                  std::size_t offset) {
    using namespace rapidjson;
    const std::size_t size = content.size();
    const SyntaxText& texts = syntax_texts[static_cast<std::size_t>(code) < syntax_texts.size()
                                               ? code
                                               : kParseErrorUnspecificSyntaxError];
    std::string_view text = texts.text;
    // `at` is the index of the byte at which the problem showed; the reader's
    // offset is the backslash for escapes and the start for big numbers.
    std::size_t at = offset;
    switch (code) {
        case kParseErrorStringEscapeInvalid:
            // The reader reports raw control characters under this code too.
            if (at < size && content[at] == '\\')
                ++at;
            else
                text = control_character;
            break;
        case kParseErrorStringUnicodeEscapeInvalidHex: {
            // The bad digit is in this escape or in the low half of a pair.
            std::size_t i = at + 2;
            for (int n = 0; n < 4 && i < size && is_hex(content[i]); ++n) ++i;
            if (i == at + 6) {
                i = at + 8;
                while (i < size && is_hex(content[i])) ++i;
            }
            at = i;
            break;
        }
        case kParseErrorStringUnicodeSurrogateInvalid:
            at += 6;  // past the high surrogate's escape
            if (at + 1 < size && content[at] == '\\' && content[at + 1] == 'u') at += 5;
            break;
        case kParseErrorNumberTooBig:
            while (at + 1 < size && std::string_view("0123456789+-.eE").find(content[at + 1]) !=
                                        std::string_view::npos)
                ++at;
            break;
        case kParseErrorValueInvalid:
            if (at < size && content[at] == ']' && previous_token_byte(content, at) == ',')
                text = "trailing comma";
            else if (at > 0 && content[at - 1] == '-')
                text = "invalid number";
            break;
        case kParseErrorObjectMissName:
            if (at < size && content[at] == '}' && previous_token_byte(content, at) == ',')
                text = "trailing comma";
            break;
        default: break;
    }
    if (at < size) return std::string(text) + at_position(content, at + 1);

    text = texts.at_eof;
    if (code == kParseErrorValueInvalid) {
        // "[" or "[1," and then the end: the list is what was left open.
        const char before = previous_token_byte(content, size);
        if (before == '[' || before == ',') text = eof_list;
    }
    return std::string(text) + at_position(content, size);
}

// The reader copies each string onto a stack of its own, which grows with the
// input. Its default allocator hands a failed allocation on as a null
// pointer, which the reader would write through; this one throws instead,
// so running out of memory ends the load like any other failure.
class CheckedAllocator {
public:
    // RapidJSON's allocator concept asks for it; the reader never reads it.
    [[maybe_unused]] static const bool kNeedFree = true;

    void* Malloc(std::size_t size) {
        if (size == 0) return nullptr;
        return checked(std::malloc(size));
    }
    void* Realloc(void* original, std::size_t, std::size_t new_size) {
        if (new_size == 0) {
            std::free(original);
            return nullptr;
        }
        return checked(std::realloc(original, new_size));
    }
    static void Free(void* p) { std::free(p); }

private:
    static void* checked(void* p) {
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
};

std::string out_of_memory() {
    return detailed_error_text(std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace

Result<Config, std::string> parse_config(std::string_view content) try {
    if (!is_valid_utf8(content))
        return unexpected(std::string("stream did not contain valid UTF-8"));

    // The iterative reader keeps deep nesting off the call stack. It stops
    // after the top-level value: trailing bytes are checked below, since the
    // reader would take a NUL byte for the end of the input.
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::MemoryStream stream(content.data(), content.size());
    ConfigHandler handler(stream);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
    if (result.IsError()) {
        if (result.Code() == rapidjson::kParseErrorTermination)
            return unexpected(handler.message() + at_position(content, handler.consumed()));
        return unexpected(describe_syntax_error(content, result.Code(), result.Offset()));
    }
    std::size_t pos = stream.Tell();
    while (pos < content.size() && is_json_space(content[pos])) ++pos;
    if (pos < content.size())
        return unexpected("trailing characters" + at_position(content, pos + 1));
    return std::move(handler.config());
} catch (const std::bad_alloc&) {
    return unexpected(out_of_memory());
}

Result<Config, std::string> load_config_file(const char* path) {
    std::string content;
    if (const std::error_code ec = platform::read_whole_file(path, content))
        return unexpected(detailed_error_text(ec));
    return parse_config(content);
}

const Config& config() {
    // A function-local static gives the one-time, thread-safe load: callers
    // that arrive during the load wait for it.
    static const Config loaded = [] {
        auto result = load_config_file("config.json");
        if (!result) {
            console::err(std::string(config_failure_message) + ": " + result.error() + "\n");
            // Status 2, as every stop before serving: unlike the 1 of a
            // listener that could not be opened, it fails the same way at
            // every start, so a service manager need not try again.
            std::_Exit(2);
        }
        return std::move(result).value();
    }();
    return loaded;
}

}  // namespace tarnwick
