#include "http/range.hpp"

#include <limits>
#include <optional>

namespace tarnwick::http {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ows(char c) { return c == ' ' || c == '\t'; }

/// 1*DIGIT, saturating at the largest 64-bit number; nothing when `text` is
/// empty or holds anything but digits.
std::optional<std::uint64_t> parse_position(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (saturated - digit) / 10 ? saturated : value * 10 + digit;
    }
    return value;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

/// The single range-spec of a range-set (RFC 9110 section 14.1.1), or
/// nothing when the set holds none or more than one. Empty list elements
/// are allowed and ignored (section 5.6.1).
std::optional<std::string_view> only_element(std::string_view set) {
    std::optional<std::string_view> found;
    while (true) {
        std::size_t comma = set.find(',');
        std::string_view element = trim_ows(set.substr(0, comma));
        if (!element.empty()) {
            if (found) return std::nullopt;
            found = element;
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    return found;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

RangeOutcome select_range(std::string_view field_value, std::uint64_t size) {
    // ranges-specifier = range-unit "=" range-set; unit names are
    // case-insensitive (section 14.1).
    std::size_t equals = field_value.find('=');
    if (equals == std::string_view::npos ||
        !equals_ignoring_case(field_value.substr(0, equals), "bytes"))
        return WholeRepresentation{};
    auto spec = only_element(field_value.substr(equals + 1));
    if (!spec) return WholeRepresentation{};

    std::size_t dash = spec->find('-');
    if (dash == std::string_view::npos) return WholeRepresentation{};
    std::string_view first_text = spec->substr(0, dash);
    std::string_view last_text = spec->substr(dash + 1);

    if (first_text.empty()) {
        // suffix-range = "-" suffix-length: the last bytes, or all of a
        // shorter representation; satisfiable when the length is not zero.
        auto suffix = parse_position(last_text);
        if (!suffix) return WholeRepresentation{};
        if (*suffix == 0) return UnsatisfiableRange{};
        // An empty representation has no byte to name in a Content-Range,
        // so it goes out whole (and empty).
        if (size == 0) return WholeRepresentation{};
        std::uint64_t length = std::min(*suffix, size);
        return ByteRange{size - length, length};
    }

    // int-range = first-pos "-" [ last-pos ]
    auto first = parse_position(first_text);
    if (!first) return WholeRepresentation{};
    std::uint64_t last = saturated;
    if (!last_text.empty()) {
        auto parsed = parse_position(last_text);
        if (!parsed) return WholeRepresentation{};
        last = *parsed;
        // A last position before the first makes the range invalid, and
        // an invalid field is ignored (section 14.1.1).
        if (last < *first) return WholeRepresentation{};
    }
    if (*first >= size) return UnsatisfiableRange{};
    last = std::min(last, size - 1);
    return ByteRange{*first, last - *first + 1};
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

std::string unsatisfied_content_range(std::uint64_t size) {
    return "bytes */" + std::to_string(size);
}

}  // namespace tarnwick::http
