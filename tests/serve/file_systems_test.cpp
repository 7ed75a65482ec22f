#include "serve/file_systems.hpp"

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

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

// Only a device noted as keeping its files in memory is spared the look at
// the page cache, and only while the system has no swap.
TEST(FileSystems, ReadsNeverWaitOnlyOnMemoryOnlyDevicesWithoutSwap) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    FileSystems file_systems;
    file_systems.note_refused_read_without_waiting(7);
    file_systems.note_refused_read_without_waiting(9, true);
    EXPECT_FALSE(file_systems.reads_never_wait(7, 5'000));
    EXPECT_FALSE(file_systems.reads_never_wait(8, 5'000));
    EXPECT_EQ(file_systems.reads_never_wait(9, 5'000), info.totalswap == 0);
    EXPECT_TRUE(file_systems.refuses_reads_without_waiting(9));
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
