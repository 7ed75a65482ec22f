#include "platform/process_setup.hpp"

#include <windows.h>

namespace tarnwick::platform {

void prepare_process(std::size_t) noexcept {
    // A request for a path on a drive without its medium would otherwise
    // hold its thread until someone answers a dialog box; it fails instead.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The lines are UTF-8; a console that shows them needs to know. A pipe
    // or a file takes the bytes as they are anyway.
    ::SetConsoleOutputCP(CP_UTF8);
}

std::uint64_t physical_memory() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

}  // namespace tarnwick::platform
