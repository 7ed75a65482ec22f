// Storage of large answers that have been sent, kept to build later answers
// in. A block that large comes from the system as fresh pages, each faulted
// in as it is first written, and giving it back makes every core that runs a
// thread of the process drop its view of those pages; on a machine with many
// cores that costs more than building a listing page, and the threads that
// fault pages in wait on the ones that give blocks back. A few blocks kept
// spare, within a bound, cost neither.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick {

class SpareStorage {
public:
    /// Keeps at most `max_bytes` of spare capacity in all, each block no
    /// larger than `max_block` and no smaller than `min_block`: smaller ones
    /// come cheaply from the allocator's own free lists.
    SpareStorage(std::size_t max_bytes, std::size_t max_block, std::size_t min_block = 64 * 1024);
    SpareStorage(const SpareStorage&) = delete;
    SpareStorage& operator=(const SpareStorage&) = delete;

    /// Empty storage: the smallest spare block with room for `bytes`, or a
    /// new string when none has that much room.
    std::string take(std::size_t bytes);

    /// Keeps the capacity of `storage` for a later take() when it is within
    /// the bounds; otherwise it is freed.
    void give(std::string storage);

    /// The capacity kept spare now, over all blocks.
    std::size_t kept_bytes() const;

private:
    const std::size_t max_bytes_;
    const std::size_t max_block_;
    const std::size_t min_block_;
    mutable std::mutex mutex_;
    std::vector<std::string> spares_;
    std::size_t kept_ = 0;
};

}  // namespace tarnwick
