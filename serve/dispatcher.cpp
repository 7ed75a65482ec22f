#include "serve/dispatcher.hpp"

#include <cstdint>
#include <utility>

#include "process/config.hpp"
#include "process/console.hpp"
#include "serve/file_serving.hpp"
#include "serve/budgeted_listing.hpp"
#include "base/os_error.hpp"
#include "serve/request_path.hpp"
#include "serve/responses.hpp"
#include "serve/routes.hpp"
#include "serve/safe_path.hpp"
#include "base/text.hpp"

namespace tarnwick {
namespace {

http::Reply general_route(std::string_view path, std::string_view client_ip, BlockingPool& pool,
                          MemoryBudget& page_budget, const Config& config) {
    // Names on disk are bytes, and a listing links to every one of them, text
    // or not: a decoded path that is not UTF-8 is looked up like any other.
    std::string decoded = percent_decode(path);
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
        if (!resolved.opened) return unopened_file_response(full, resolved.open_error);
        return serve_open_file(std::move(resolved.opened),
                               static_cast<std::uint64_t>(resolved.metadata.st_size));
    }
    if (resolved.kind == LocationKind::folder)
        return listing_within_budget(std::string(relative), std::move(resolved.opened), config,
                                     page_budget, pool);
    return not_found_response();
}

}  // namespace

http::Reply handle_request(const http::Request& request, std::string_view client_ip,
                           BlockingPool& pool, MemoryBudget& page_budget) {
    if (request.method != "GET") return not_found_response();
    std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
    const Config& config = tarnwick::config();
    if (auto file = fixed_route_file(path, config.debug)) return serve_file(std::string(*file), pool);
    return general_route(path, client_ip, pool, page_budget, config);
}

}  // namespace tarnwick
