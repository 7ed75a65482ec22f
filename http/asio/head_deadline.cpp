#include "http/asio/head_deadline.hpp"

#include <system_error>

namespace tarnwick::http {

void HeadDeadline::start(StreamSocket& socket, std::chrono::steady_clock::time_point due) {
    stop();
    socket_ = &socket;
    due_ = due;
    HeadDeadlines& loop = HeadDeadlines::of(socket);
    if (!loop.timer_) loop.timer_.emplace(socket.get_executor());
    loop.add(*this);
}

void HeadDeadline::stop() noexcept {
    if (loop_ != nullptr) loop_->remove(*this);
    passed_ = false;
}

HeadDeadlines& HeadDeadlines::of(StreamSocket& socket) {
    return asio::use_service<HeadDeadlines>(
        asio::query(socket.get_executor(), asio::execution::context));
}

void HeadDeadlines::add(HeadDeadline& deadline) {
    // The heads of one loop share one limit, so a new deadline is due last,
    // after a look at one neighbour.
    HeadDeadline* before = last_;
    while (before != nullptr && before->due_ > deadline.due_) before = before->earlier_;
    deadline.earlier_ = before;
    deadline.later_ = before != nullptr ? before->later_ : first_;
    (deadline.later_ != nullptr ? deadline.later_->earlier_ : last_) = &deadline;
    (before != nullptr ? before->later_ : first_) = &deadline;
    deadline.loop_ = this;
    if (!armed_) {
        arm();
    } else if (first_ == &deadline) {
        // Due before the time the timer waits for: the timer's handler
        // starts it again for this one.
        timer_->cancel();
    }
}

void HeadDeadlines::remove(HeadDeadline& deadline) noexcept {
    (deadline.earlier_ != nullptr ? deadline.earlier_->later_ : first_) = deadline.later_;
    (deadline.later_ != nullptr ? deadline.later_->earlier_ : last_) = deadline.earlier_;
    deadline.earlier_ = nullptr;
    deadline.later_ = nullptr;
    deadline.loop_ = nullptr;
    // A timer left waiting for nothing would keep the loop from running out
    // of work. Asio's cancel() reports a failure by throwing, which its timer
    // queue never does; were it to, the wait would end at its time instead,
    // finding nothing due.
    if (first_ == nullptr && armed_) {
        try {
            timer_->cancel();
        } catch (const std::system_error&) {
        }
    }
}

void HeadDeadlines::arm() {
    if (first_ == nullptr) return;
    armed_ = true;
    timer_->expires_at(first_->due_);
    timer_->async_wait([this](std::error_code) {
        // Also after a cancel: the deadlines may have changed meanwhile.
        armed_ = false;
        expire();
    });
}

void HeadDeadlines::expire() {
    const auto now = std::chrono::steady_clock::now();
    while (first_ != nullptr && first_->due_ <= now) {
        HeadDeadline& deadline = *first_;
        remove(deadline);
        deadline.passed_ = true;
        // The head's read ends with operation_aborted, in a later turn of
        // the loop.
        std::error_code ignored;
        deadline.socket_->cancel(ignored);
    }
    arm();
}

void HeadDeadlines::shutdown() {
    // The waits of the deadlines are being dropped with the loop; no
    // deadline is left to touch this when it goes.
    armed_ = false;
    while (first_ != nullptr) remove(*first_);
    timer_.reset();
}

}  // namespace tarnwick::http
