// Runs blocking work on the pool from a coroutine, and resumes the coroutine
// on its own executor with the result.
#pragma once

#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace tarnwick {

/// The error reported when the pool cannot run an operation at all; its text
/// is "background task failed".
std::error_code background_task_failed();

/// Runs `f()` on `pool` and returns its result, or nothing when the pool
/// could not run it.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Signature = void(std::optional<R>);
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&pool, executor](auto handler, F job) {
            auto work = asio::make_work_guard(executor);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto posted = pool.post(BlockingJob(
                [job = std::move(job), shared, work = std::move(work)]() mutable {
                    std::optional<R> result(job());
                    auto ex = work.get_executor();
                    asio::post(ex, [shared, result = std::move(result)]() mutable {
                        std::move (*shared)(std::move(result));
                    });
                }));
            if (!posted) {
                // Delivered like a result, so the empty answer takes the same
                // path (and the same code) as a real one.
                asio::post(executor, [shared, result = std::optional<R>()]() mutable {
                    std::move (*shared)(std::move(result));
                });
            }
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace tarnwick
