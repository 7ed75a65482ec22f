// Answers a request with the contents of one file.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "http/asio/asio_adapter.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick {

/// Opens `name` (relative names against the working directory) and answers
/// 200 with its length and a body streamed from the open file. When it
/// cannot be opened, a built-in resource name gets the built-in copy and any
/// other name a 404 with one report on standard error. Whatever may wait
/// for a disk runs on `pool`; a cached file is answered at once.
http::Reply serve_file(std::string name, BlockingPool& pool);

/// The same for a file that the caller has already opened for reading under
/// `name`, without waiting for a disk.
http::Reply serve_open_file(std::string name, UniqueFd file, BlockingPool& pool);

}  // namespace tarnwick
