#include "serve/routes.hpp"

#include <array>

namespace tarnwick {
namespace {

struct Route {
    std::string_view path;
    std::string_view file;
};

// Test routes, only with `debug` on.
constexpr std::array<Route, 3> debug_routes{{
    {"/dummy.html", "dummy.htm"},
    {"/dummy.htm", "dummy.htm"},
    {"/no_file.html", "this_file_should_not_exist.html"},
}};

// Built-in resources; a file of the same name in the working directory takes
// their place.
constexpr std::array<Route, 4> builtin_routes{{
    {"/6b7a71786a.html", "resources/manual.html"},
    {"/favicon.ico", "resources/logo.png"},
    {"/logo.png", "resources/logo.png"},
    {"/styles.css", "resources/styles.css"},
}};

template <std::size_t N>
const Route* find_route(const std::array<Route, N>& routes, std::string_view path) {
    for (const Route& r : routes) {
        if (r.path == path) return &r;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string_view> fixed_route_file(std::string_view path, bool debug) {
    if (debug) {
        if (const Route* r = find_route(debug_routes, path)) return r->file;
    }
    if (const Route* r = find_route(builtin_routes, path)) return r->file;
    return std::nullopt;
}

}  // namespace tarnwick
