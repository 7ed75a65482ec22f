// Turns one request into one response: the fixed routes, the served folder,
// and the refusal of every method but GET.
#pragma once

#include "http/asio_adapter.hpp"
#include "http/message.hpp"
#include "src/blocking_pool.hpp"
#include "src/socket_address.hpp"

namespace tarnwick {

/// Answers `request` from the client at `client`; file work runs on `pool`.
http::Reply handle_request(const http::Request& request, const SocketAddress& client,
                           BlockingPool& pool);

}  // namespace tarnwick
