// The number of worker threads from the CPUs that the process may use: the
// texts of cpu.max, /proc/self/cgroup and /proc/self/mountinfo, and the
// choice between the override, the affinity mask and the quota.

#include "runtime/worker_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(WorkerCount, CpuMaxAllowsItsQuotaOverItsPeriodRoundedUp) {
    struct Case {
        std::string text;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"100001 100000\n", 2},
        {"50000 100000\n", 1},
        {"1000 100000\n", 1},
        {"400000 100000", 4},
        {"1500000 1000000\n", 2},
        {"0 100000\n", 1},
        {"18446744073709551615 1\n", 4294967295u},
        // Not of the kernel's form: no limit can be read from it.
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"200000\n", std::nullopt},
        {"200000 0\n", std::nullopt},
        {"200000 100000 7\n", std::nullopt},
        {"-200000 100000\n", std::nullopt},
        {"2e5 100000\n", std::nullopt},
        {"max\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus);
    }
}

TEST(WorkerCount, TheCgroupIsTheUnifiedHierarchysLine) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> path;
    } cases[] = {
        {"unified only", "0::/system.slice/tarnwick.service\n", "/system.slice/tarnwick.service"},
        {"the root", "0::/\n", "/"},
        {"hybrid: among version 1 lines",
         "12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/session-2.scope\n"
         "0::/user.slice/session-2.scope\n",
         "/user.slice/session-2.scope"},
        {"version 1 only", "4:memory:/docker/abc\n1:cpu:/docker/abc\n", std::nullopt},
        {"no final newline", "0::/a/b", "/a/b"},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_v2_path(c.text), c.path);
    }
}

TEST(WorkerCount, TheHierarchyIsFoundWhereverItIsMounted) {
    const std::string proc =
        "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc "
        "proc rw\n";
    struct Case {
        std::string name;
        std::string text;
        std::optional<CgroupMount> mount;
    } cases[] = {
        {"unified",
         proc + "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime "
                "shared:4 - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n",
         CgroupMount{"/", "/sys/fs/cgroup"}},
        {"hybrid, after version 1 mounts",
         proc + "31 30 0:27 / /sys/fs/cgroup/cpu rw,relatime shared:5 - cgroup cgroup rw,cpu\n"
                "35 30 0:29 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n",
         CgroupMount{"/", "/sys/fs/cgroup/unified"}},
        {"no optional fields", "30 24 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         CgroupMount{"/", "/sys/fs/cgroup"}},
        {"a folder of it, at an escaped mount point",
         "40 24 0:26 /ns\\040one /mnt/c\\040g rw shared:4 - cgroup2 none rw\n",
         CgroupMount{"/ns one", "/mnt/c g"}},
        {"version 1 only", proc + "31 30 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         std::nullopt},
        {"a path named cgroup2 is not the type",
         "30 24 0:26 / /cgroup2 rw shared:4 - tmpfs cgroup2 rw\n", std::nullopt},
        {"cut short", "30 24 0:26 / /sys/fs/cgroup rw -\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_v2_mount(c.text), c.mount);
    }
}

TEST(WorkerCount, ACgroupsFolderLiesUnderTheMountThatShowsIt) {
    struct Case {
        std::string name;
        CgroupMount mount;
        std::string cgroup;
        std::optional<std::string> folder;
    } cases[] = {
        {"the whole hierarchy",
         {"/", "/sys/fs/cgroup"},
         "/system.slice/a.service",
         "/sys/fs/cgroup/system.slice/a.service"},
        {"the root itself", {"/", "/sys/fs/cgroup"}, "/", "/sys/fs/cgroup"},
        {"a mount of a folder",
         {"/lxc/c1", "/sys/fs/cgroup"},
         "/lxc/c1/init.scope",
         "/sys/fs/cgroup/init.scope"},
        {"the mounted folder itself", {"/lxc/c1", "/sys/fs/cgroup"}, "/lxc/c1", "/sys/fs/cgroup"},
        // "/lxc/c1" must not contain "/lxc/c10".
        {"a folder beside the mounted one",
         {"/lxc/c1", "/sys/fs/cgroup"},
         "/lxc/c10",
         std::nullopt},
        {"outside the mounted folder", {"/lxc/c1", "/sys/fs/cgroup"}, "/user.slice", std::nullopt},
        {"mounted at the top", {"/", "/"}, "/a", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_folder(c.mount, c.cgroup), c.folder);
    }
}

TEST(WorkerCount, TheLeastQuotaOfTheCgroupAndTheCgroupsAboveItHolds) {
    namespace fs = std::filesystem;
    const fs::path top = fs::temp_directory_path() / ("worker-count-" + std::to_string(::getpid()));
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // folder under the mount -> cpu.max
        std::string cgroup;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"none anywhere", {{"/a/b", "max 100000\n"}, {"/a", "max 100000\n"}}, "/a/b", std::nullopt},
        {"its own", {{"/a/b", "300000 100000\n"}, {"/a", "max 100000\n"}}, "/a/b", 3},
        {"a slice's above it", {{"/a/b", "max 100000\n"}, {"/a", "200000 100000\n"}}, "/a/b", 2},
        {"the least of several",
         {{"/a/b", "300000 100000\n"}, {"/a", "500000 100000\n"}},
         "/a/b",
         3},
        {"at the mount's root", {{"", "100000 100000\n"}, {"/a", "max 100000\n"}}, "/a", 1},
        {"a folder without the file", {{"/a", "400000 100000\n"}}, "/a/b", 4},
        {"a cgroup beside, not above", {{"/c", "100000 100000\n"}}, "/a/b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top);
        fs::create_directories(top / ("." + c.cgroup));
        for (const auto& [folder, text] : c.files) {
            fs::create_directories(top.string() + folder);
            std::ofstream(top.string() + folder + "/cpu.max") << text;
        }
        EXPECT_EQ(quota_cpus_of({"/", top.string()}, c.cgroup), c.cpus);
    }
    fs::remove_all(top);
}

TEST(WorkerCount, TheOverrideWinsThenTheFewerOfMaskAndQuota) {
    struct Case {
        std::string name;
        std::optional<unsigned> requested;
        unsigned affinity;
        std::optional<unsigned> quota;
        unsigned count;
    } cases[] = {
        {"the mask alone", std::nullopt, 2, std::nullopt, 2},
        {"a quota of fewer CPUs", std::nullopt, 15, 4, 4},
        {"a quota of more CPUs than the mask", std::nullopt, 2, 8, 2},
        {"a quota of as many", std::nullopt, 4, 4, 4},
        {"the override over the mask", 7, 2, std::nullopt, 7},
        {"the override over the quota", 16, 15, 2, 16},
        {"an unknown mask", std::nullopt, 0, std::nullopt, 1},
        {"an unknown mask under a quota", std::nullopt, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_worker_count(c.requested, c.affinity, c.quota), c.count);
    }
}

TEST(WorkerCount, TheMaskIsTheCallersNotTheMachines) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const CpuAllowance allowance = read_cpu_allowance();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(allowance.affinity_cpus, 1u);
}

}  // namespace
}  // namespace tarnwick
