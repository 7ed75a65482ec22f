#include "http/conditional.hpp"

#include "http/date_parser.hpp"

namespace tarnwick::http {
namespace {

/// The lines of one field in a request: how many, and the first one's value.
struct FieldLines {
    std::size_t count = 0;
    std::string_view first;
};

FieldLines lines_of(std::span<const HeaderField> fields, std::string_view name) {
    FieldLines lines;
    for (const HeaderField& f : fields) {
        if (f.name != name) continue;
        if (lines.count++ == 0) lines.first = f.value;
    }
    return lines;
}

bool is_etagc(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

struct EntityTag {
    bool weak = false;
    std::string_view opaque;  ///< with its quotes
};

/// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE (section 8.8.3), at the start
/// of `s`, which it then leaves behind; nothing when there is none.
std::optional<EntityTag> take_entity_tag(std::string_view& s) {
    EntityTag tag;
    std::string_view rest = s;
    if (rest.substr(0, 2) == "W/") {
        tag.weak = true;
        rest.remove_prefix(2);
    }
    if (rest.empty() || rest[0] != '"') return std::nullopt;
    std::size_t end = 1;
    while (end < rest.size() && rest[end] != '"') {
        if (!is_etagc(static_cast<unsigned char>(rest[end]))) return std::nullopt;
        ++end;
    }
    if (end == rest.size()) return std::nullopt;
    tag.opaque = rest.substr(0, end + 1);
    s = rest.substr(end + 1);
    return tag;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_star(std::string_view v) { return v == "*"; }

bool none_match_holds(std::span<const HeaderField> fields, const Validators& v) {
    // "*" matches any current representation; tags compare weakly
    // (section 13.1.2).
    for (const HeaderField& f : fields) {
        if (f.name != "if-none-match") continue;
        if (is_star(f.value)) return false;
        if (v.etag && entity_tag_list_matches(f.value, *v.etag, false)) return false;
    }
    return true;
}

bool match_holds(std::span<const HeaderField> fields, const Validators& v) {
    // "*" holds for any current representation; tags compare strongly
    // (section 13.1.1).
    for (const HeaderField& f : fields) {
        if (f.name != "if-match") continue;
        if (is_star(f.value)) return true;
        if (v.etag && entity_tag_list_matches(f.value, *v.etag, true)) return true;
    }
    return false;
}

/// The date of a field that must hold exactly one valid HTTP-date; nothing
/// when it is absent, repeated or not a date, which makes it ignored.
std::optional<std::int64_t> single_date(std::span<const HeaderField> fields,
                                        std::string_view name) {
    FieldLines lines = lines_of(fields, name);
    if (lines.count != 1) return std::nullopt;
    return parse_http_date(lines.first);
}

}  // namespace

bool entity_tag_list_matches(std::string_view field_value, std::string_view etag, bool strong) {
    std::string_view s = field_value;
    while (true) {
        while (!s.empty() && (is_ows(s[0]) || s[0] == ',')) s.remove_prefix(1);
        if (s.empty()) return false;
        auto tag = take_entity_tag(s);
        if (!tag) return false;
        if (tag->opaque == etag && !(strong && tag->weak)) return true;
        while (!s.empty() && is_ows(s[0])) s.remove_prefix(1);
        if (!s.empty() && s[0] != ',') return false;
    }
}

Precondition evaluate_preconditions(std::span<const HeaderField> fields, bool safe_method,
                                    const Validators& validators) {
    // Steps 1 and 2: If-Match, else If-Unmodified-Since.
    if (lines_of(fields, "if-match").count > 0) {
        if (!match_holds(fields, validators)) return Precondition::failed;
    } else if (validators.last_modified) {
        auto date = single_date(fields, "if-unmodified-since");
        if (date && *validators.last_modified > *date) return Precondition::failed;
    }
    // Steps 3 and 4: If-None-Match, else If-Modified-Since (GET and HEAD).
    if (lines_of(fields, "if-none-match").count > 0) {
        if (!none_match_holds(fields, validators))
            return safe_method ? Precondition::not_modified : Precondition::failed;
    } else if (safe_method && validators.last_modified) {
        auto date = single_date(fields, "if-modified-since");
        if (date && *validators.last_modified <= *date) return Precondition::not_modified;
    }
    return Precondition::proceed;
}

std::optional<std::string_view> range_to_honour(std::span<const HeaderField> fields,
                                                const Validators& validators) {
    FieldLines range = lines_of(fields, "range");
    if (range.count == 0) return std::nullopt;
    FieldLines if_range = lines_of(fields, "if-range");
    if (if_range.count > 0) {
        // Only a strong entity-tag that matches the current one keeps the
        // range. A date is never taken: every answer carries an entity-tag,
        // which a client must then use instead, and this server cannot tell
        // that a file did not change twice within the second the date names
        // (sections 13.1.5 and 8.8.2.2).
        std::string_view value = if_range.first;
        auto tag = take_entity_tag(value);
        bool holds = if_range.count == 1 && tag && value.empty() && !tag->weak && validators.etag &&
                     tag->opaque == *validators.etag;
        if (!holds) return std::nullopt;
    }
    if (range.count > 1) return std::string_view();
    return range.first;
}

}  // namespace tarnwick::http
