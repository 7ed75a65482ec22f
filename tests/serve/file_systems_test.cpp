#include "serve/file_systems.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace tarnwick {
namespace {

// Devices are told apart, and more of them than there is room to note are
// simply not noted.
TEST(FileSystems, NotesTheDevicesThatRefuseReadsWithoutWaiting) {
    FileSystems file_systems;
    EXPECT_FALSE(file_systems.refuses_reads_without_waiting(7));
    file_systems.note_refused_read_without_waiting(7);
    file_systems.note_refused_read_without_waiting(7);
    EXPECT_TRUE(file_systems.refuses_reads_without_waiting(7));
    EXPECT_FALSE(file_systems.refuses_reads_without_waiting(8));
    for (dev_t device = 100; device < 200; ++device)
        file_systems.note_refused_read_without_waiting(device);
    EXPECT_TRUE(file_systems.refuses_reads_without_waiting(7));
    EXPECT_TRUE(file_systems.refuses_reads_without_waiting(100));
    EXPECT_FALSE(file_systems.refuses_reads_without_waiting(199));
}

// Only a device that keeps its files in memory is spared the look at the
// page cache, and only while the system has no swap. A device's kind is
// looked at once, through the first file asked about.
TEST(FileSystems, ReadsNeverWaitOnlyOnMemoryOnlyDevicesWithoutSwap) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const UniqueFd shm(::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(here);
    struct statfs kind {};
    if (!shm || ::fstatfs(shm.get(), &kind) != 0 || kind.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    ASSERT_EQ(::fstatfs(here.get(), &kind), 0);
    if (kind.f_type == TMPFS_MAGIC || kind.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << "the working directory is in memory too";
    struct stat shm_st {
    }, here_st{};
    ASSERT_EQ(::fstat(shm.get(), &shm_st), 0);
    ASSERT_EQ(::fstat(here.get(), &here_st), 0);

    FileSystems file_systems;
    EXPECT_EQ(file_systems.reads_never_wait(shm_st.st_dev, shm.get(), 5'000), info.totalswap == 0);
    EXPECT_FALSE(file_systems.reads_never_wait(here_st.st_dev, here.get(), 5'000));
    EXPECT_FALSE(file_systems.reads_never_wait(0, shm.get(), 5'000)) << "no device";
    // Known by now: the descriptor is not looked at again.
    EXPECT_EQ(file_systems.reads_never_wait(shm_st.st_dev, here.get(), 5'000), info.totalswap == 0);
    EXPECT_FALSE(file_systems.reads_never_wait(here_st.st_dev, shm.get(), 5'000));
}

// After a quick lookup failed for a name that turned out missing, quick
// lookups rest for a while; one that answers, or the end of the rest, makes
// them worth trying again.
TEST(FileSystems, QuickLookupsRestAfterFailingForAMissingName) {
    constexpr std::int64_t rest = FileSystems::quick_lookup_rest_ms;
    FileSystems file_systems;
    EXPECT_TRUE(file_systems.quick_lookup_worth_trying(5'000));
    file_systems.note_quick_lookup_failed_for_missing_name(5'000);
    EXPECT_FALSE(file_systems.quick_lookup_worth_trying(5'000));
    EXPECT_FALSE(file_systems.quick_lookup_worth_trying(5'000 + rest - 1));
    EXPECT_TRUE(file_systems.quick_lookup_worth_trying(5'000 + rest));

    // Failing again starts the rest again.
    file_systems.note_quick_lookup_failed_for_missing_name(5'000 + rest);
    EXPECT_FALSE(file_systems.quick_lookup_worth_trying(5'000 + rest + 1));
    file_systems.note_quick_lookup_answered();
    EXPECT_TRUE(file_systems.quick_lookup_worth_trying(5'000 + rest + 1));
    // Also when the clock starts at zero or below.
    file_systems.note_quick_lookup_failed_for_missing_name(0);
    EXPECT_FALSE(file_systems.quick_lookup_worth_trying(0));
}

}  // namespace
}  // namespace tarnwick
