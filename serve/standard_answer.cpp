#include "serve/standard_answer.hpp"

#include <algorithm>
#include <array>

#include "http/conditional.hpp"
#include "http/date.hpp"
#include "http/date_parser.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
constexpr std::string_view html_type = "text/html; charset=utf-8";

// Clients must take every answer as the type it is labelled with, so a text
// file that holds markup is never run as a page.
void add_no_sniff(http::HeaderMap& headers) { headers.append("x-content-type-options", "nosniff"); }

std::string http_date(std::int64_t seconds) {
    char text[29];
    http::format_imf_fixdate(seconds, text);
    return std::string(text, sizeof text);
}

// The content type of a built-in resource: its own, whatever the system's
// table says.
std::string_view builtin_type(std::string_view name) {
    if (name == "resources/styles.css") return "text/css; charset=utf-8";
    if (name == "resources/logo.png") return "image/png";
    return html_type;
}

}  // namespace

ShapedAnswer shape_answer(const http::Request& request, const Representation& rep) {
    ShapedAnswer answer;
    http::Validators validators;
    if (!rep.etag.empty()) validators.etag = rep.etag;
    validators.last_modified = rep.last_modified;

    switch (http::evaluate_preconditions(request.fields, true, validators)) {
        case http::Precondition::not_modified:
            // What a cache needs to update its copy, and no more (section
            // 15.4.5): the entity-tag, or the date where there is none.
            answer.status = 304;
            if (validators.etag) {
                answer.headers.append("etag", rep.etag);
            } else if (rep.last_modified) {
                answer.headers.append("last-modified", http_date(*rep.last_modified));
            }
            add_no_sniff(answer.headers);
            return answer;
        case http::Precondition::failed:
            answer.status = 412;
            add_no_sniff(answer.headers);
            return answer;
        case http::Precondition::proceed: break;
    }

    answer.content = http::ByteRange{0, rep.size};
    if (rep.byte_ranges && request.method == "GET") {
        if (auto range = http::range_to_honour(request.fields, validators)) {
            http::RangeOutcome outcome = http::select_range(*range, rep.size);
            if (auto* part = std::get_if<http::ByteRange>(&outcome)) {
                answer.status = 206;
                answer.content = *part;
                answer.headers.append("content-range", http::content_range(*part, rep.size));
            } else if (std::holds_alternative<http::UnsatisfiableRange>(outcome)) {
                answer.status = 416;
                answer.content.reset();
                answer.headers.append("content-range", http::unsatisfied_content_range(rep.size));
                add_no_sniff(answer.headers);
                return answer;
            }
        }
    }
    answer.headers.append("content-type", std::string(rep.content_type));
    if (rep.byte_ranges) answer.headers.append("accept-ranges", "bytes");
    if (validators.etag) answer.headers.append("etag", rep.etag);
    if (rep.last_modified) answer.headers.append("last-modified", http_date(*rep.last_modified));
    add_no_sniff(answer.headers);
    return answer;
}

Representation file_representation(const StandardHttp& standard, std::string_view name,
                                   const struct stat& st) {
    Representation rep;
    rep.size = static_cast<std::uint64_t>(st.st_size);
    rep.content_type = standard.media_types.content_type(name);
    rep.etag = file_etag(standard.etag_key, st);
    rep.byte_ranges = true;
    if (standard.show_last_modified) {
        auto modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        // A time in the future becomes the date of the answer itself.
        if (auto now = http::parse_http_date(http::current_date()))
            modified = std::min(modified, *now);
        rep.last_modified = modified;
    }
    return rep;
}

Representation builtin_representation(const StandardHttp& standard, std::string_view name,
                                      std::string_view bytes) {
    Representation rep;
    rep.size = bytes.size();
    rep.content_type = builtin_type(name);
    rep.etag = std::string(standard.builtin_etag(name));
    rep.byte_ranges = true;
    return rep;
}

http::Response shape_page(const http::Request& request, http::Response page) {
    Representation rep;
    if (const auto* text = std::get_if<std::string>(&page.body)) {
        rep.size = text->size();
    } else if (const auto* bytes = std::get_if<http::StaticBody>(&page.body)) {
        rep.size = bytes->bytes.size();
    }
    rep.content_type = html_type;
    ShapedAnswer shaped = shape_answer(request, rep);
    page.status = shaped.status;
    for (auto& [name, value] : shaped.headers.entries())
        page.headers.append(name, std::move(value));
    if (!shaped.content) page.body = http::EmptyBody{};
    return page;
}

void add_plain_text_fields(http::Response& response) {
    response.headers.append("content-type", std::string(plain_text_type));
    add_no_sniff(response.headers);
}

http::Response method_refused(std::string_view method) {
    // The methods RFC 9110 defines, and PATCH; any other is not known here.
    static constexpr std::array<std::string_view, 7> known = {
        "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    http::Response response;
    if (std::find(known.begin(), known.end(), method) != known.end()) {
        response.status = 405;
        response.body = http::StaticBody{"Method Not Allowed"};
        // Section 15.5.6: a 405 names the methods the resource supports.
        response.headers.append("allow", "GET, HEAD");
    } else {
        response.status = 501;
        response.body = http::StaticBody{"Not Implemented"};
    }
    add_plain_text_fields(response);
    return response;
}

}  // namespace tarnwick
