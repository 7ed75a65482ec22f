// The request fields of standard HTTP, from any bytes: Range values, dates,
// entity-tag lists and media-type tables. A selected range always lies inside
// the representation, a date read is one the server would write the same
// way, and nothing else happens but an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "http/conditional.hpp"
#include "http/date.hpp"
#include "http/date_parser.hpp"
#include "http/media_types.hpp"
#include "http/range.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes give the representation's size; the rest is the
    // field value.
    std::uint64_t length = 0;
    if (size >= 8) {
        std::memcpy(&length, data, 8);
        data += 8;
        size -= 8;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (std::uint64_t representation : {length, length % 100000}) {
        auto outcome = tarnwick::http::select_range(text, representation);
        if (auto* part = std::get_if<tarnwick::http::ByteRange>(&outcome)) {
            check(part->length >= 1);
            check(part->first < representation);
            check(part->length <= representation - part->first);
        }
    }

    if (auto seconds = tarnwick::http::parse_http_date(text)) {
        char again[29];
        tarnwick::http::format_imf_fixdate(*seconds, again);
        check(tarnwick::http::parse_http_date(std::string_view(again, sizeof again)) == seconds);
    }

    // A list can only match a tag that it holds.
    constexpr std::string_view tag = "\"0123456789abcdef\"";
    if (tarnwick::http::entity_tag_list_matches(text, tag, false))
        check(text.find(tag) != std::string_view::npos);

    const auto types = tarnwick::http::MediaTypes::parse(text);
    check(!types.content_type(text).empty());
    return 0;
}
