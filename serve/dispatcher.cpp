#include "serve/dispatcher.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "process/config.hpp"
#include "process/console.hpp"
#include "serve/budgeted_listing.hpp"
#include "serve/file_serving.hpp"
#include "serve/request_path.hpp"
#include "serve/responses.hpp"
#include "serve/routes.hpp"
#include "serve/safe_path.hpp"
#include "serve/standard_answer.hpp"

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

asio::awaitable<http::Response> shaped_page_later(const http::Request& request,
                                                  asio::awaitable<http::Response> pending) {
    http::Response page = co_await std::move(pending);
    if (page.failure) co_return page;
    co_return shape_page(request, std::move(page));
}

http::Reply general_route(std::string_view path, const Client& client, const Services& services,
                          const Config& config, AnswerContext context) {
    // Names on disk are bytes, and a listing links to every one of them, text
    // or not: a decoded path that is not UTF-8 is looked up like any other.
    std::string decoded = percent_decode(path);
    std::string_view relative = trim_request_path(decoded);

    // Both lines are written before this returns, so each thread can keep
    // one buffer for them instead of allocating one per request.
    thread_local std::string line;
    line.clear();
    line.reserve(64 + 2 * relative.size());
    line += "IP \""sv;
    line += client.ip;
    line += "\" requested path \""sv;
    append_console_text(line, relative);
    line += "\"\n"sv;

    // The request's lines leave in one write when resolving had nothing to
    // wait for; otherwise the request shows before the wait.
    FileSystems& file_systems = services.file_systems;
    const std::int64_t now = coarse_now_ms();
    // The storage of the latest canonical path, which the next one takes
    // over: a path no longer than the one before it costs no allocation.
    thread_local std::string path_room;
    // Without a quick lookup, the full resolution takes every step.
    const bool tried = file_systems.quick_lookup_worth_trying(now);
    AtOnce at_once =
        tried ? resolve_safe_path_at_once(services.served, relative, std::move(path_room))
              : AtOnce{.names_uncached = true};
    std::optional<SafePathOutcome>& found = at_once.outcome;
    if (found) {
        file_systems.note_quick_lookup_answered();
    } else {
        console::out(line);
        line.clear();
        found.emplace(resolve_safe_path(services.served, relative, at_once));
        if (tried && at_once.names_uncached && std::holds_alternative<Missing>(*found))
            file_systems.note_quick_lookup_failed_for_missing_name(now);
    }
    SafePathOutcome& outcome = *found;
    if (auto* missing = std::get_if<Missing>(&outcome)) {
        line += "Error: Path does not exist. "sv;
        append_short_error_text(line, missing->error);
        line += '\n';
        console::out(line);
        return not_found_response();
    }
    if (std::holds_alternative<Traversal>(outcome)) {
        line += "Error: Path traversal detected.\n"sv;
        console::out(line);
        return forbidden_response();
    }
    auto& resolved = std::get<Resolved>(outcome);
    std::string& full = resolved.path;
    line += "Full path: "sv;
    append_console_text(line, full);
    line += '\n';
    console::out(line);

    // What is served is what resolving opened: the name may lead elsewhere
    // by now.
    if (resolved.kind == LocationKind::file) {
        http::Response response =
            !resolved.opened ? unopened_file_response(full, resolved.open_error)
            : context.standard
                ? serve_open_file(std::move(resolved.opened), resolved.metadata, full, file_systems,
                                  context)
                : serve_open_file(std::move(resolved.opened), resolved.metadata, file_systems);
        path_room = std::move(full);
        return response;
    }
    if (resolved.kind == LocationKind::folder) {
        FolderToList listed{.folder = std::move(resolved.opened),
                            .relative_path = std::string(relative),
                            .served_root = std::string(resolved.served_root()),
                            .top = resolved.at_top()};
        auto page = listing_within_budget(std::move(listed), config, services.page_budget,
                                          services.page_pool, services.page_storage, client.socket);
        if (!context.standard) return page;
        return shaped_page_later(*context.request, std::move(page));
    }
    return not_found_response();
}

http::Reply route(const http::Request& request, const Client& client, const Services& services,
                  AnswerContext context) {
    std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
    const Config& config = tarnwick::config();
    if (auto file = fixed_route_file(path, config.debug))
        return serve_file(std::string(*file), services.pool, services.file_systems, context);
    return general_route(path, client, services, config, context);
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
http::Reply standard_route(const http::Request& request, const Client& client,
                           const Services& services, const StandardHttp& standard) {
    if (request.method != "GET" && request.method != "HEAD") return method_refused(request.method);
    http::Reply reply = route(request, client, services, AnswerContext{&standard, &request});
    if (auto* ready = std::get_if<http::Response>(&reply)) {
        finish_plain(*ready);
        return reply;
    }
    return finish_later(std::move(std::get<1>(reply)));
}

}  // namespace

http::Reply handle_request(const http::Request& request, const Client& client,
                           const Services& services) {
    // A client that sent more behind its request waits for the answers, even
    // when it has ended its sending direction since: its socket is not looked
    // at to tell whether it has gone.
    const Client watched{.ip = client.ip, .socket = request.followed ? -1 : client.socket};
    if (services.standard) return standard_route(request, watched, services, *services.standard);
    if (request.method != "GET") return not_found_response();
    return route(request, watched, services, AnswerContext{});
}

}  // namespace tarnwick
