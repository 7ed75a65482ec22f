// How many worker threads the runtime starts: one per CPU that the process
// may run on. A server confined to a few CPUs (taskset, a unit's
// CPUAffinity=, a container's cpuset) that started one thread per CPU of the
// machine would have its threads take turns on those few and wake each other
// for nothing; a cgroup's CPU quota (cpu.max) confines it the same way, in
// time rather than in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

/// The CPUs that a cgroup v2 "cpu.max" file allows, from its text: "max
/// PERIOD" sets no limit, "QUOTA PERIOD" allows QUOTA microseconds of CPU
/// time per PERIOD, which is QUOTA / PERIOD CPUs, rounded up (a quota of
/// 150000 per 100000 takes two threads to use). Nothing when the text sets no
/// limit or is not of that form.
std::optional<unsigned> cpus_of_cpu_max(std::string_view text);

/// The process's cgroup in the cgroup v2 hierarchy, from the text of
/// /proc/self/cgroup (its "0::" line, as cgroups(7) describes it); nothing
/// when the process belongs to no cgroup v2 hierarchy.
std::optional<std::string> cgroup_v2_path(std::string_view proc_cgroup);

/// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo: the
/// folder of the hierarchy that the mount shows at its root, and the mount
/// point.
struct CgroupMount {
    std::string root;
    std::string mount_point;

    friend bool operator==(const CgroupMount&, const CgroupMount&) = default;
};

/// The first cgroup2 mount in the text of /proc/self/mountinfo (proc(5)),
/// with the mount point's escapes (\040 for a space) undone; nothing when
/// there is none.
std::optional<CgroupMount> cgroup_v2_mount(std::string_view mountinfo);

/// The folder of `cgroup` (a path in the hierarchy) under `mount`; nothing
/// when the mount does not show it.
std::optional<std::string> cgroup_folder(const CgroupMount& mount, std::string_view cgroup);

/// The fewest CPUs that the cpu.max files of `cgroup` and of every cgroup
/// above it under `mount` allow; nothing when none of them sets a limit.
std::optional<unsigned> quota_cpus_of(const CgroupMount& mount, std::string_view cgroup);

/// The number of worker threads: `requested` when it is given; otherwise one
/// per CPU of the affinity mask, or as many as the quota allows when that
/// is fewer; at least one.
unsigned choose_worker_count(std::optional<unsigned> requested, unsigned affinity_cpus,
                             std::optional<unsigned> quota_cpus);

/// What confines the process now.
struct CpuAllowance {
    unsigned affinity_cpus = 0;          ///< CPUs in its affinity mask
    std::optional<unsigned> quota_cpus;  ///< CPUs its cgroups' quotas allow
};

/// Reads the affinity mask (sched_getaffinity(2); where that fails, every
/// CPU online) and the cpu.max quotas of the process's cgroup and of every
/// cgroup above it that the mount shows, the smallest of which holds.
CpuAllowance read_cpu_allowance();

}  // namespace tarnwick
