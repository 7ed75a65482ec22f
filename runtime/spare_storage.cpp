#include "runtime/spare_storage.hpp"

#include <utility>

namespace tarnwick {

SpareStorage::SpareStorage(std::size_t max_bytes, std::size_t max_block, std::size_t min_block)
    : max_bytes_(max_bytes), max_block_(max_block), min_block_(min_block) {}

std::string SpareStorage::take(std::size_t bytes) {
    std::string found;
    {
        std::lock_guard lock(mutex_);
        // The spares are few; the tightest fit leaves the larger blocks for
        // the larger answers.
        std::size_t best = spares_.size();
        for (std::size_t i = 0; i < spares_.size(); ++i) {
            const std::size_t room = spares_[i].capacity();
            if (room >= bytes && (best == spares_.size() || room < spares_[best].capacity()))
                best = i;
        }
        if (best == spares_.size()) return found;
        found = std::move(spares_[best]);
        spares_[best] = std::move(spares_.back());
        spares_.pop_back();
        kept_ -= found.capacity();
    }
    return found;
}

void SpareStorage::give(std::string storage) {
    const std::size_t room = storage.capacity();
    if (room < min_block_ || room > max_block_) return;
    storage.clear();
    std::lock_guard lock(mutex_);
    if (kept_ + room > max_bytes_) return;
    kept_ += room;
    spares_.push_back(std::move(storage));
}

std::size_t SpareStorage::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

}  // namespace tarnwick
