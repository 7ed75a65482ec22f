// Listing pages drawn against the server's budget for unsent answers: a
// page is built only once the memory it will hold until it has been sent can
// be had, so clients that never read cannot make the server hold their
// pages without bound.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "base/unique_fd.hpp"
#include "http/asio/asio_adapter.hpp"
#include "process/config.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/spare_storage.hpp"
#include "serve/listing.hpp"

namespace tarnwick {

/// An open folder to list and what its page needs to know of its place,
/// owned for as long as the page may have to wait.
struct FolderToList {
    UniqueFd folder;
    std::string relative_path;
    std::string served_root;
    bool top = false;

    FolderPlace place() const noexcept { return {relative_path, served_root, top}; }
};

/// The listing page of `listed`, as render_listing makes it, built on
/// `pool` at once when `budget` has room for it and otherwise once it has;
/// the page holds its share until its bytes are gone. A large page is built
/// in storage that an earlier page left in `storage`, and leaves its own
/// there.
///
/// No page is built on the calling thread: when the pool cannot run the job
/// that builds it, or the job fails, the answer is a failure (the connection
/// ends with it, and nothing is sent). Nor is a page built whose client has
/// gone while it waited for room: `client_socket` (the connection's socket,
/// only looked at, or -1) tells.
asio::awaitable<http::Response> listing_within_budget(FolderToList listed, const Config& config,
                                                      MemoryBudget& budget, BlockingPool& pool,
                                                      SpareStorage& storage, int client_socket);

/// Whether the client at the other end of the connected stream socket
/// `socket` has gone: it reset the connection, or ended its sending
/// direction with nothing unread before that end. The socket is looked at,
/// not read, so the connection later finds it as it was. False when unknown.
bool client_has_left(int socket) noexcept;

}  // namespace tarnwick
