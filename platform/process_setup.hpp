// What the process sets up about itself before it serves, and what it learns
// about the machine then.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

/// Readies the process for serving; call it before any other thread
/// exists. On Linux: a write to a connection that the peer closed fails
/// with EPIPE instead of raising SIGPIPE; the descriptor limit is raised to
/// the most the system allows, since every connection takes one; and blocks
/// of at least `mapped_block_size` bytes are mapped on their own and
/// unmapped when freed, so that a burst of large answers does not keep the
/// process at its peak size. On Windows: the token's backup and restore
/// privileges are removed, so that opening folders with backup semantics
/// never passes by a file's access rules; no dialog box ever waits for a
/// user (a drive without its medium fails as a missing file does); and the
/// console shows the UTF-8 bytes of the lines as UTF-8.
void prepare_process(std::size_t mapped_block_size) noexcept;

/// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory() noexcept;

}  // namespace tarnwick::platform
