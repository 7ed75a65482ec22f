#include "serve/file_systems.hpp"

#include <linux/magic.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <time.h>

namespace tarnwick {

namespace {

bool contains(const FileSystems::DeviceSlots& slots, dev_t device) noexcept {
    for (const auto& slot : slots) {
        const dev_t noted = slot.load(std::memory_order_relaxed);
        if (noted == device) return true;
        if (noted == 0) return false;
    }
    return false;
}

void add(FileSystems::DeviceSlots& slots, dev_t device) noexcept {
    for (auto& slot : slots) {
        dev_t noted = 0;
        if (slot.compare_exchange_strong(noted, device, std::memory_order_relaxed) ||
            noted == device)
            return;
    }
}

// Whether the file system of `fd` keeps its files in memory (or swap) only.
bool keeps_files_in_memory(int fd) noexcept {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

bool FileSystems::refuses_reads_without_waiting(dev_t device) const noexcept {
    return contains(refusing_, device);
}

void FileSystems::note_refused_read_without_waiting(dev_t device) noexcept {
    if (device != 0) add(refusing_, device);
}

bool FileSystems::reads_never_wait(dev_t device, int file, std::int64_t now_ms) noexcept {
    if (device == 0) return false;
    if (!contains(examined_, device)) {
        // Noted as memory-only before as examined: a thread that sees the
        // second note without the first only looks at the page cache.
        if (keeps_files_in_memory(file)) add(memory_only_, device);
        add(examined_, device);
    }
    if (!contains(memory_only_, device)) return false;
    const std::int64_t seen_at = swap_seen_at_.load(std::memory_order_relaxed);
    if (seen_at == never || now_ms - seen_at >= swap_look_interval_ms) {
        struct sysinfo info {};
        swap_configured_.store(::sysinfo(&info) != 0 || info.totalswap != 0,
                               std::memory_order_relaxed);
        swap_seen_at_.store(now_ms, std::memory_order_relaxed);
    }
    return !swap_configured_.load(std::memory_order_relaxed);
}

bool FileSystems::quick_lookup_worth_trying(std::int64_t now_ms) const noexcept {
    const std::int64_t failed_at = quick_lookup_failed_at_.load(std::memory_order_relaxed);
    return failed_at == never || now_ms - failed_at >= quick_lookup_rest_ms;
}

void FileSystems::note_quick_lookup_failed_for_missing_name(std::int64_t now_ms) noexcept {
    quick_lookup_failed_at_.store(now_ms, std::memory_order_relaxed);
}

void FileSystems::note_quick_lookup_answered() noexcept {
    if (quick_lookup_failed_at_.load(std::memory_order_relaxed) != never)
        quick_lookup_failed_at_.store(never, std::memory_order_relaxed);
}

std::int64_t coarse_now_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace tarnwick
