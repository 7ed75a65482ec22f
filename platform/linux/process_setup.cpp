#include "platform/process_setup.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>

namespace tarnwick::platform {

void prepare_process(std::size_t mapped_block_size) noexcept {
    // A peer that closed its connection must fail a write with EPIPE, not
    // end the process: sendfile(2) and writes to a closed console pipe
    // would otherwise raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The allocator would otherwise raise the size from which it maps blocks
    // to that of every large block freed, and keep later blocks on a heap
    // that it seldom gives back.
    if (mapped_block_size <= static_cast<std::size_t>(INT_MAX))
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_block_size));
}

std::uint64_t physical_memory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace tarnwick::platform
