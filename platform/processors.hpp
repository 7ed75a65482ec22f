// How many processors the process may use, which is how many worker threads
// are worth starting.
#pragma once

#include <optional>

namespace tarnwick::platform {

/// What confines the process to fewer processors than the machine has.
struct ProcessorAllowance {
    /// The processors the process may run on (its affinity).
    unsigned affinity = 0;
    /// The processors' worth of time that a limit on its share of the CPUs
    /// allows, rounded up; nothing when no limit is set.
    std::optional<unsigned> quota;
};

/// Reads the process's affinity and its limit: on Windows the process's
/// processor groups and masks (GetProcessGroupAffinity,
/// GetProcessAffinityMask), and the hard cap of the job it runs in
/// (JOBOBJECT_CPU_RATE_CONTROL_INFORMATION), if any.
ProcessorAllowance processor_allowance() noexcept;

}  // namespace tarnwick::platform
