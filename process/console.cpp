#include "process/console.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/console_output.hpp"

namespace tarnwick::console {
namespace {

// Short lines share a stream, a long one has it alone. Every request writes
// a short line, so entering and leaving cost it one atomic addition each; a
// long line waits until the short ones inside are out, and keeps new ones
// out until it is.
class LineLock {
public:
    void lock_shared() {
        for (;;) {
            if ((state_.fetch_add(1, std::memory_order_acquire) & alone_bit) == 0) return;
            // A long line is on its way: step back until it is out.
            leave();
            int seen = state_.load(std::memory_order_relaxed);
            while ((seen & alone_bit) != 0) {
                state_.wait(seen, std::memory_order_relaxed);
                seen = state_.load(std::memory_order_relaxed);
            }
        }
    }

    void unlock_shared() { leave(); }

    void lock() {
        long_lines_.lock();
        int seen = state_.fetch_or(alone_bit, std::memory_order_acquire) | alone_bit;
        while (seen != alone_bit) {
            state_.wait(seen, std::memory_order_acquire);
            seen = state_.load(std::memory_order_acquire);
        }
    }

    void unlock() {
        state_.fetch_and(~alone_bit, std::memory_order_release);
        state_.notify_all();
        long_lines_.unlock();
    }

private:
    static constexpr int alone_bit = 1 << 30;

    // The last short line out lets a waiting long line in.
    void leave() {
        if (state_.fetch_sub(1, std::memory_order_release) - 1 == alone_bit) state_.notify_all();
    }

    // Short lines inside, and alone_bit while a long line is written or
    // waits to be.
    std::atomic<int> state_{0};
    std::mutex long_lines_;  // one long line at a time
};

// A line that the system writes whole (see platform::whole_write_size) goes
// out in one write. Such lines share the stream, so request threads do not
// queue behind each other for every line. A longer line can be split by the
// system, so it has the stream alone for all of its writes.
struct Stream {
    platform::StandardStream stream;
    LineLock lock;
};

// One lock for each of the process's two console streams, which every
// thread writes to.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
Stream out_stream{platform::StandardStream::output, {}};
Stream err_stream{platform::StandardStream::error, {}};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void write_line(Stream& stream, std::string_view text) {
    if (text.size() <= platform::whole_write_size) {
        std::shared_lock shared(stream.lock);
        text = platform::write_some(stream.stream, text);
        if (text.empty()) return;
        // Only a full disk or a signal cuts a short line; the rest follows
        // below as soon as the other writers are out of the way.
    }
    std::unique_lock alone(stream.lock);
    while (!text.empty()) text = platform::write_some(stream.stream, text);
}

}  // namespace

void out(std::string_view line) { write_line(out_stream, line); }
void err(std::string_view line) { write_line(err_stream, line); }

}  // namespace tarnwick::console
