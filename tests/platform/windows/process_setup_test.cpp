#include "platform/process_setup.hpp"

#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

// Whether the process's token holds the privilege `name`, enabled or not.
bool holds(const wchar_t* name) {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<std::uint64_t> storage(size / sizeof(std::uint64_t) + 1);
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(storage.data());
    EXPECT_TRUE(::GetTokenInformation(token, TokenPrivileges, privileges, size, &size));
    ::CloseHandle(token);
    LUID wanted{};
    EXPECT_TRUE(::LookupPrivilegeValueW(nullptr, name, &wanted));
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID luid = privileges->Privileges[i].Luid;
        if (luid.LowPart == wanted.LowPart && luid.HighPart == wanted.HighPart) return true;
    }
    return false;
}

TEST(ProcessSetup, RemovesThePrivilegesThatPassByAccessRules) {
    prepare_process(128 * 1024);
    EXPECT_FALSE(holds(SE_BACKUP_NAME));
    EXPECT_FALSE(holds(SE_RESTORE_NAME));
    // Others stay as they were.
    EXPECT_TRUE(holds(SE_CHANGE_NOTIFY_NAME));
}

}  // namespace
}  // namespace tarnwick::platform
