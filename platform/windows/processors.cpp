#include "platform/processors.hpp"

#include <windows.h>

#include <bit>
#include <cstdint>

namespace tarnwick::platform {

namespace {

unsigned affinity_processors() {
    // A process on a machine of more than 64 processors may span several
    // processor groups; its mask then speaks of one group only.
    USHORT groups[4] = {};
    USHORT group_count = 4;
    if (::GetProcessGroupAffinity(::GetCurrentProcess(), &group_count, groups) && group_count > 1)
        return static_cast<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
    return static_cast<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

// JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE, which MinGW's headers lack: the
// rate is then a range, not one cap.
constexpr DWORD min_max_rate = 0x10;

// A job's hard cap on its processes' CPU time, in hundredths of a percent
// of all the machine's processors.
std::optional<unsigned> job_quota() {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate,
                                     sizeof rate, nullptr))
        return std::nullopt;
    const DWORD flags = rate.ControlFlags;
    if ((flags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0 ||
        (flags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) == 0 ||
        (flags & (JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED | min_max_rate)) != 0)
        return std::nullopt;
    const std::uint64_t all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const std::uint64_t hundredths = std::uint64_t{rate.CpuRate} * all;
    const std::uint64_t processors = (hundredths + 9999) / 10000;
    return static_cast<unsigned>(processors == 0 ? 1 : processors);
}

}  // namespace

ProcessorAllowance processor_allowance() noexcept { return {affinity_processors(), job_quota()}; }

}  // namespace tarnwick::platform
