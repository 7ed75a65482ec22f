#include "platform/processors.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

TEST(Processors, CountsTheProcessorsOfTheAffinity) {
    const ProcessorAllowance all = processor_allowance();
    EXPECT_GE(all.affinity, 1u);
    EXPECT_LE(all.affinity, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    // No job caps the tests' time.
    EXPECT_FALSE(all.quota.has_value());

    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
    if (system == 1) GTEST_SKIP() << "one processor only";
    // The lowest processor of the mask alone.
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1)));
    EXPECT_EQ(processor_allowance().affinity, 1u);
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
    EXPECT_EQ(processor_allowance().affinity, all.affinity);
}

}  // namespace
}  // namespace tarnwick::platform
