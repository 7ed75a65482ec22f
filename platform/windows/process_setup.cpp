#include "platform/process_setup.hpp"

#include <windows.h>

#include <initializer_list>

namespace tarnwick::platform {

namespace {

// Folders open only with FILE_FLAG_BACKUP_SEMANTICS, and with it a process
// whose token enables the backup or restore privilege passes by every
// file's access rules: one run as LocalSystem or by a backup operator would
// serve files that no rule lets it read. Removed, neither can be enabled
// again for the life of the process.
void remove_backup_privileges() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES removal{};
        removal.PrivilegeCount = 1;
        removal.Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
        // A token without the privilege has nothing to remove.
        if (::LookupPrivilegeValueW(nullptr, name, &removal.Privileges[0].Luid))
            ::AdjustTokenPrivileges(token, FALSE, &removal, 0, nullptr, nullptr);
    }
    ::CloseHandle(token);
}

}  // namespace

void prepare_process(std::size_t) noexcept {
    remove_backup_privileges();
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
