// Turns one request into one response: the fixed routes, the served folder,
// and the refusal of every method but GET.
#pragma once

#include <string_view>

#include "http/asio/asio_adapter.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/spare_storage.hpp"
#include "serve/file_serving.hpp"
#include "serve/safe_path.hpp"
#include "serve/standard_http.hpp"

namespace tarnwick {

/// What the answers to all requests share; it outlives them. Names are
/// looked up in `served`, the folder of the settings. File work runs on
/// `pool`, and listing pages wait for room in `page_budget` and are built on
/// `page_pool`, the large ones in storage kept in `page_storage`. With
/// `standard` (the setting `standardHttp`), HEAD is answered as GET and
/// answers follow standard HTTP; without it, only GET is served.
struct Services {
    BlockingPool& pool;
    MemoryBudget& page_budget;
    BlockingPool& page_pool;
    SpareStorage& page_storage;
    FileSystems& file_systems;
    const ServedFolder& served;
    const StandardHttp* standard = nullptr;
};

/// The client of a request.
struct Client {
    std::string_view ip;  ///< its address, as ip_to_text gives it
    /// The connection's socket, only ever looked at (never read or written)
    /// to tell whether the client is still there; -1 when not known.
    /// Not looked at for a request that bytes followed.
    int socket = -1;
};

/// Answers `request` from `client`.
http::Reply handle_request(const http::Request& request, const Client& client,
                           const Services& services);

}  // namespace tarnwick
