// Runs blocking work on the pool from a coroutine, and resumes the coroutine
// on its own executor with the result.
#pragma once

#include <memory>
#include <new>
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

/// The error reported when the pool cannot run an operation at all, or the
/// operation failed with an exception; its text is "background task failed".
std::error_code background_task_failed();

namespace run_blocking_detail {

/// What a job shares with the coroutine that waits for it: the coroutine's
/// completion handler, the result, and the executor to resume it on.
template <typename Handler, typename R>
struct HandBack {
    HandBack(Handler h, const asio::any_io_executor& ex)
        : handler(std::move(h)), work(asio::make_work_guard(ex)) {}

    /// Resumes the coroutine with `result` on its executor.
    static void send_back(std::shared_ptr<HandBack> self) {
        // Released only after the post, so the loop does not run out of
        // work before the resumption is queued.
        auto work = std::move(self->work);
        asio::post(work.get_executor(), [self = std::move(self)]() mutable {
            std::move(self->handler)(std::move(self->result));
        });
    }

    Handler handler;
    std::optional<R> result;
    asio::executor_work_guard<asio::any_io_executor> work;
};

}  // namespace run_blocking_detail

/// Runs `f()` on `pool` and returns its result, or nothing when the pool
/// could not run it or `f` threw: a failure of the job never leaves the pool
/// thread.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Signature = void(std::optional<R>);
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&pool, executor](auto handler, F job) {
            using State = run_blocking_detail::HandBack<decltype(handler), R>;
            auto state = std::make_shared<State>(std::move(handler), executor);
            auto run = [job = std::move(job), state]() mutable {
                try {
                    state->result.emplace(job());
                } catch (...) {
                    // Reported as no result, the way a job that could not
                    // run at all is.
                }
                try {
                    State::send_back(std::move(state));
                } catch (const std::bad_alloc&) {
                    // The coroutine cannot be resumed: it is dropped with its
                    // handler, which closes what it owns (a connection ends
                    // without a line), and the pool goes on.
                }
            };
            bool queued = false;
            try {
                queued = pool.post(BlockingJob(std::move(run))).has_value();
            } catch (const std::bad_alloc&) {
                // The job could not even be wrapped: it did not run.
            }
            // Delivered like a result, so the empty answer takes the same
            // path (and the same code) as a real one.
            if (!queued) State::send_back(std::move(state));
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace tarnwick
