// Runs blocking work on the pool from a coroutine, and resumes the coroutine
// on its own executor with the result.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/allocator.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace tarnwick {

/// The error reported when the pool cannot run an operation at all, or the
/// operation failed with an exception; its text is "background task failed".
std::error_code background_task_failed();

namespace run_blocking_detail {

/// Memory for the event loop's record of one hand-back, reserved before the
/// job is queued. Taking it cannot fail, so a pool thread that has run out
/// of memory still gets the result back to the waiting coroutine.
struct HandBackSpace {
    alignas(std::max_align_t) unsigned char bytes[160];
    bool taken = false;  // handed out on the pool thread, returned on the loop
};

/// Hands out the reserved space once, and ordinary memory after that or for
/// a record that does not fit.
template <typename T>
class HandBackAllocator {
public:
    using value_type = T;

    explicit HandBackAllocator(HandBackSpace* space) noexcept : space_(space) {}
    template <typename U>
    HandBackAllocator(const HandBackAllocator<U>& other) noexcept : space_(other.space_) {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) <= sizeof(space_->bytes) && alignof(T) <= alignof(std::max_align_t) &&
            !std::exchange(space_->taken, true)) {
            return reinterpret_cast<T*>(space_->bytes);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (reinterpret_cast<unsigned char*>(p) == space_->bytes) {
            space_->taken = false;
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const HandBackAllocator<U>& other) const noexcept {
        return space_ == other.space_;
    }
    template <typename U>
    bool operator!=(const HandBackAllocator<U>& other) const noexcept {
        return space_ != other.space_;
    }

private:
    template <typename>
    friend class HandBackAllocator;
    HandBackSpace* space_;
};

/// What a job shares with the coroutine that waits for it: the coroutine's
/// completion handler, the result, and everything needed to resume it.
/// Allocated on the coroutine's thread before the job is queued.
template <typename Handler, typename R>
struct HandBack {
    HandBack(Handler h, const asio::any_io_executor& ex)
        : handler(std::move(h)), executor(ex), work(asio::make_work_guard(ex)) {}

    /// Resumes the coroutine with `result` on its executor. On an event
    /// loop's own executor this allocates nothing; any other executor gets
    /// an ordinary post.
    static void send_back(std::shared_ptr<HandBack> self) {
        HandBack& s = *self;
        // Released only after the post: the loop must not run out of work
        // before the resumption is queued; and the resumption may free this
        // state as soon as it is queued.
        auto work = std::move(s.work);
        HandBackSpace* space = &s.space;
        asio::any_io_executor executor = s.executor;
        auto resume = [self = std::move(self)]() mutable { std::move(self->handler)(std::move(self->result)); };
        if (auto* loop = executor.template target<asio::io_context::executor_type>()) {
            asio::execution::execute(
                asio::prefer(asio::require(*loop, asio::execution::blocking.never),
                             asio::execution::allocator(HandBackAllocator<void>(space))),
                std::move(resume));
        } else {
            asio::post(executor, std::move(resume));
        }
        work.reset();
    }

    Handler handler;
    std::optional<R> result;
    asio::any_io_executor executor;
    asio::executor_work_guard<asio::any_io_executor> work;
    HandBackSpace space;
};

}  // namespace run_blocking_detail

/// Runs `f()` on `pool` and returns its result, or nothing when the pool
/// could not run it or `f` threw: a failure of the job never leaves the pool
/// thread, and the coroutine always resumes.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Signature = void(std::optional<R>);
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&pool, executor](auto handler, F job) {
            using State = run_blocking_detail::HandBack<decltype(handler), R>;
            auto state = std::make_shared<State>(std::move(handler), executor);
            bool queued = false;
            try {
                queued = pool.post(BlockingJob([job = std::move(job), state]() mutable {
                                 try {
                                     state->result.emplace(job());
                                 } catch (...) {
                                     // Reported as no result, the way a job that could not
                                     // run at all is.
                                 }
                                 State::send_back(std::move(state));
                             }))
                             .has_value();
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
