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

namespace tarnwick {

/// The listing page of the open `folder`, as render_listing makes it, built
/// on `pool` at once when `budget` has room for it and otherwise once it has;
/// the page holds its share until its bytes are gone. A large page is built
/// in storage that an earlier page left in `storage`, and leaves its own
/// there.
asio::awaitable<http::Response> listing_within_budget(std::string relative_path, UniqueFd folder,
                                                      const Config& config, MemoryBudget& budget,
                                                      BlockingPool& pool, SpareStorage& storage);

}  // namespace tarnwick
