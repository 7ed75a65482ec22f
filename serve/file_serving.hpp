// Answers a request with the contents of one file.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/unique_fd.hpp"
#include "http/asio/asio_adapter.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"
#include "serve/file_systems.hpp"
#include "serve/standard_answer.hpp"

namespace tarnwick {

/// Opens `name` (relative names against the working directory) and answers
/// 200 with its length and a body streamed from the open file. When it
/// cannot be opened, a built-in resource name gets the built-in copy and any
/// other name a 404 with one report on standard error. Whatever may wait
/// for a disk runs on `pool`; a cached file is answered at once. With a
/// standard `context` the answer is shaped for its request (type, validators,
/// conditions, range).
http::Reply serve_file(std::string name, BlockingPool& pool, FileSystems& file_systems,
                       AnswerContext context = {});

/// Answers 200 with the length and a body streamed from `file`, a regular
/// file that the caller has opened for reading and whose `metadata` it has
/// taken. The name it was found under is never looked at again. Never waits:
/// bytes that are not in memory are read or sent on the pool when they are
/// due.
http::Response serve_open_file(UniqueFd file, const struct stat& metadata,
                               FileSystems& file_systems);

/// The 404 for a file found at `name` that could not be opened for reading,
/// with one report of `error` on standard error.
http::Response unopened_file_response(const std::string& name, std::error_code error);

/// The same, shaped for a standard `context`: `metadata` is the open file's,
/// `name` what it was found under (for its type).
http::Response serve_open_file(UniqueFd file, const struct stat& metadata, const std::string& name,
                               FileSystems& file_systems, AnswerContext context);

}  // namespace tarnwick
