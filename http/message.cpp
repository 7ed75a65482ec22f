/*
 * Searches and edits a flat vector of entries by linear scan, comparing names byte for byte, so
 * names must arrive in lower case.
 */
#include "http/message.hpp"

#include <algorithm>

namespace tarnwick::http {

void HeaderMap::append(std::string name, std::string value) {
    auto last_same = std::find_if(entries_.rbegin(), entries_.rend(),
                                  [&](const Entry& e) { return e.first == name; });
    if (last_same == entries_.rend()) {
        entries_.emplace_back(std::move(name), std::move(value));
    } else {
        // base() is one past the match: adding a to a, a, b inserts at index 2, before b.
        entries_.emplace(last_same.base(), std::move(name), std::move(value));
    }
}

void HeaderMap::erase(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

bool HeaderMap::contains(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.first == name; });
}

}  // namespace tarnwick::http
