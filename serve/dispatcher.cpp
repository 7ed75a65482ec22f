#include "serve/dispatcher.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "process/config.hpp"
#include "process/console.hpp"
#include "serve/file_serving.hpp"
#include "serve/listing.hpp"
#include "base/os_error.hpp"
#include "serve/request_path.hpp"
#include "serve/responses.hpp"
#include "serve/safe_path.hpp"
#include "serve/standard_answer.hpp"
#include "base/text.hpp"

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

http::Reply general_route(std::string_view path, std::string_view client_ip, const Config& config,
                          AnswerContext context) {
    std::string decoded = percent_decode(path);
    // Names on disk are matched as text; a path that is not UTF-8 names
    // nothing we serve.
    if (!is_valid_utf8(decoded)) return not_found_response();
    std::string_view relative = trim_request_path(decoded);

    std::string line;
    line.reserve(48 + relative.size());
    line += "IP \"";
    line += client_ip;
    line += "\" requested path \"";
    append_console_text(line, relative);
    line += "\"\n";
    console::out(line);

    SafePathOutcome outcome = resolve_safe_path(config.basePath, relative);
    if (auto* missing = std::get_if<Missing>(&outcome)) {
        console::out("Error: Path does not exist. " + short_error_text(missing->error) + "\n");
        return not_found_response();
    }
    if (std::holds_alternative<Traversal>(outcome)) {
        console::out("Error: Path traversal detected.\n");
        return forbidden_response();
    }
    Resolved& resolved = std::get<Resolved>(outcome);
    std::string& full = resolved.path;
    line.assign("Full path: ");
    append_console_text(line, full);
    line += '\n';
    console::out(line);

    // What is served is what resolving opened: the name may lead elsewhere
    // by now.
    if (resolved.kind == LocationKind::file) {
        if (!is_valid_utf8(full)) return not_found_response();
        if (!resolved.opened) return unopened_file_response(full, resolved.open_error);
        if (context.standard)
            return serve_open_file(std::move(resolved.opened), resolved.metadata, full, context);
        return serve_open_file(std::move(resolved.opened),
                               static_cast<std::uint64_t>(resolved.metadata.st_size));
    }
    if (resolved.kind == LocationKind::folder) {
        http::Response page = render_listing(relative, std::move(resolved.opened), config);
        if (context.standard) return shape_page(*context.request, std::move(page));
        return page;
    }
    return not_found_response();
}

http::Reply route(const http::Request& request, std::string_view client_ip, BlockingPool& pool,
                  AnswerContext context) {
    std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
    const Config& config = tarnwick::config();
    if (config.debug) {
        if (const Route* r = find_route(debug_routes, path)) {
            return serve_file(std::string(r->file), pool, context);
        }
    }
    if (const Route* r = find_route(builtin_routes, path)) {
        return serve_file(std::string(r->file), pool, context);
    }
    return general_route(path, client_ip, config, context);
}

// The answers that no shaping has touched (404, 403) get their fields here,
// also when they come after waiting for a file.
void finish_plain(http::Response& response) {
    if (response.status >= 400 && !response.headers.contains("x-content-type-options"))
        add_plain_text_fields(response);
}

asio::awaitable<http::Response> finish_later(asio::awaitable<http::Response> pending) {
    http::Response response = co_await std::move(pending);
    finish_plain(response);
    co_return response;
}

// GET and HEAD alike, for every route: HEAD takes the same road, console
// lines included, and the connection leaves out the body (RFC 9110 section
// 9.3.2).
http::Reply standard_route(const http::Request& request, std::string_view client_ip,
                           BlockingPool& pool, const StandardHttp& standard) {
    if (request.method != "GET" && request.method != "HEAD") return method_refused(request.method);
    http::Reply reply = route(request, client_ip, pool, AnswerContext{&standard, &request});
    if (auto* ready = std::get_if<http::Response>(&reply)) {
        finish_plain(*ready);
        return reply;
    }
    return finish_later(std::move(std::get<1>(reply)));
}

}  // namespace

http::Reply handle_request(const http::Request& request, std::string_view client_ip,
                           BlockingPool& pool, const StandardHttp* standard) {
    if (standard) return standard_route(request, client_ip, pool, *standard);
    if (request.method != "GET") return not_found_response();
    return route(request, client_ip, pool, AnswerContext{});
}

}  // namespace tarnwick
