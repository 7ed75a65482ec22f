#include "serve/request_path.hpp"

#include "base/text.hpp"

namespace tarnwick {

std::string percent_decode(std::string_view path) {
    std::size_t first = path.find('%');
    if (first == std::string_view::npos) return std::string(path);
    std::string out;
    out.reserve(path.size());
    out.append(path.substr(0, first));
    for (std::size_t i = first; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string_view trim_request_path(std::string_view decoded) {
    // A plain loop: the library's search for the first byte outside a set
    // looks each byte up in the set with a call of its own.
    std::size_t start = 0;
    while (start < decoded.size() && (decoded[start] == '.' || decoded[start] == '/')) ++start;
    decoded.remove_prefix(start);
    return decoded.substr(0, decoded.find_last_not_of('/') + 1);
}

}  // namespace tarnwick
