// Answers a request with the contents of one file.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "http/asio/asio_adapter.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"
#include "base/unique_fd.hpp"
#include "serve/standard_answer.hpp"

namespace tarnwick {

/// Opens `name` (relative names against the working directory) and answers
/// 200 with its length and a body streamed from the open file. When it
/// cannot be opened, a built-in resource name gets the built-in copy and any
/// other name a 404 with one report on standard error. Whatever may wait
/// for a disk runs on `pool`; a cached file is answered at once. With a
/// standard `context` the answer is shaped for its request (type, validators,
/// conditions, range).
http::Reply serve_file(std::string name, BlockingPool& pool, AnswerContext context = {});

/// The same for a file that the caller has already opened for reading under
/// `name`, without waiting for a disk.
http::Reply serve_open_file(std::string name, UniqueFd file, BlockingPool& pool,
                            AnswerContext context = {});

}  // namespace tarnwick
