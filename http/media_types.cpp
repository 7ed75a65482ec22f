#include "http/media_types.hpp"

namespace tarnwick::http {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/// The next word of `line`, which it leaves behind; empty at the end.
std::string_view next_word(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !is_blank(line[end])) ++end;
    std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
}

}  // namespace

std::string content_type_value(std::string_view media_type) {
    std::string value(media_type);
    if (lower(media_type.substr(0, 5)) == "text/") value += "; charset=utf-8";
    return value;
}

MediaTypes MediaTypes::parse(std::string_view table) {
    MediaTypes types;
    while (!table.empty()) {
        std::size_t newline = table.find('\n');
        std::string_view line = table.substr(0, newline);
        table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
        line = line.substr(0, line.find('#'));

        std::string_view type = next_word(line);
        // A media type is type "/" subtype; anything else is not a line of
        // the table.
        std::size_t slash = type.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) continue;
        std::string value;
        for (std::string_view ext = next_word(line); !ext.empty(); ext = next_word(line)) {
            if (value.empty()) value = content_type_value(type);
            types.by_extension_.emplace(lower(ext), value);
        }
    }
    return types;
}

std::string_view MediaTypes::content_type(std::string_view file_name) const {
    std::size_t slash = file_name.rfind('/');
    std::string_view base =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return unknown_media_type;
    auto found = by_extension_.find(lower(base.substr(dot + 1)));
    return found == by_extension_.end() ? unknown_media_type : std::string_view(found->second);
}

}  // namespace tarnwick::http
