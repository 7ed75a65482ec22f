// What the server learns about the file systems it serves from: how they
// read and how they look names up, never what they hold.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace tarnwick {

/// Shared by all threads. Everything it notes stays true while the served
/// tree changes, and a note that turns out wrong costs a system call, never
/// a different answer.
class FileSystems {
public:
    /// The devices that refuse a read that must not wait (tmpfs, many
    /// network and FUSE file systems). A small file there is looked up in the
    /// page cache and then read plainly, without first trying the read that
    /// the device refuses. A device number that a later mount reuses costs
    /// the tried read once more.
    bool refuses_reads_without_waiting(dev_t device) const noexcept;
    void note_refused_read_without_waiting(dev_t device) noexcept;

    /// Whether reading or sending `file`, open on `device`, cannot wait for
    /// a disk: the device keeps its files in memory, or in swap (tmpfs,
    /// ramfs), never on a disk of their own, and the system has no swap to
    /// put them in (as seen at most a second before `now_ms`, a monotonic
    /// time in milliseconds). Such a file needs no look at the page cache.
    /// The kind of a device is looked at once, through the first of its
    /// files that is asked about.
    bool reads_never_wait(dev_t device, int file, std::int64_t now_ms) noexcept;

    /// Whether a lookup that refuses to wait (one that only the kernel's
    /// cache of names answers) is worth trying at `now_ms`, a monotonic time
    /// in milliseconds. Not for a while after one failed for a name that
    /// then turned out to be missing: a file system that keeps no record of
    /// missing names (tmpfs) fails it for every one of them, and each such
    /// name would be looked up twice.
    bool quick_lookup_worth_trying(std::int64_t now_ms) const noexcept;
    void note_quick_lookup_failed_for_missing_name(std::int64_t now_ms) noexcept;
    void note_quick_lookup_answered() noexcept;

    /// How long quick lookups rest after a failure for a missing name.
    static constexpr std::int64_t quick_lookup_rest_ms = 1000;
    /// How long an answer about swap is taken as still true.
    static constexpr std::int64_t swap_look_interval_ms = 1000;

    // Few file systems serve one folder; a device that finds no free slot
    // is simply tried every time. 0 is no device.
    using DeviceSlots = std::array<std::atomic<dev_t>, 8>;

private:
    // A time before any: not yet looked at, or not failing.
    static constexpr std::int64_t never = INT64_MIN;

    DeviceSlots refusing_{};
    // The devices whose kind has been looked at, and those of them that
    // keep their files in memory only.
    DeviceSlots examined_{};
    DeviceSlots memory_only_{};
    // Whether swap was configured when last looked at, and when that was.
    // Swap can be switched on at any moment, so the answer is renewed.
    std::atomic<std::int64_t> swap_seen_at_{never};
    std::atomic<bool> swap_configured_{true};
    // When quick lookups were last found failing for missing names. Written
    // only when that changes, so the threads share the line for reading.
    std::atomic<std::int64_t> quick_lookup_failed_at_{never};
};

/// The monotonic time in milliseconds that quick_lookup_worth_trying takes,
/// from the coarse clock.
std::int64_t coarse_now_ms() noexcept;

}  // namespace tarnwick
