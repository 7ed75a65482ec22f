// The Range request field of RFC 9110 section 14, for byte ranges, as this
// server honours it: one range or none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::http {

/// Send the whole representation with 200: no range asked for, a field
/// that is malformed, another unit, or several ranges (which a server may
/// answer whole, RFC 9110 section 14.2).
struct WholeRepresentation {
    bool operator==(const WholeRepresentation&) const = default;
};

/// Send these bytes with 206; `length` is at least 1.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

/// Answer 416: the one range asked for lies wholly past the end.
struct UnsatisfiableRange {
    bool operator==(const UnsatisfiableRange&) const = default;
};

using RangeOutcome = std::variant<WholeRepresentation, ByteRange, UnsatisfiableRange>;

/// Decides what a Range field value (as received, without surrounding white
/// space) asks of a representation of `size` bytes. Positions beyond 64 bits
/// are taken as the largest 64-bit number, which is past any end.
RangeOutcome select_range(std::string_view field_value, std::uint64_t size);

/// The Content-Range value of a 206 answer: "bytes FIRST-LAST/SIZE".
std::string content_range(const ByteRange& range, std::uint64_t size);

/// The Content-Range value of a 416 answer: "bytes */SIZE".
std::string unsatisfied_content_range(std::uint64_t size);

}  // namespace tarnwick::http
