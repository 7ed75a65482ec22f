#include "platform/folder_entries.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "platform/error_text.hpp"
#include "platform/windows/file_time.hpp"
#include "platform/windows/location_calls.hpp"
#include "platform/windows/path_rules.hpp"
#include "platform/windows/wide_text.hpp"

namespace tarnwick::platform {

std::error_code read_folder_entries(NativeFile folder, std::vector<FolderEntry>& entries) {
    // The records are read from the open folder itself, not from its name,
    // which may lead elsewhere by now. The first call starts from the
    // folder's beginning, whatever was read from the handle before.
    // Records of 8-byte alignment, off the stack of whichever thread reads.
    std::vector<std::uint64_t> storage(8 * 1024);
    auto* const buffer = reinterpret_cast<std::byte*>(storage.data());
    const auto size = static_cast<DWORD>(storage.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, kind, buffer, size)) {
            const std::error_code error = last_error();
            if (error.value() == ERROR_NO_MORE_FILES) return {};
            return error;
        }
        kind = FileFullDirectoryInfo;
        for (std::size_t at = 0;;) {
            FILE_FULL_DIR_INFO record;
            std::memcpy(&record, buffer + at, offsetof(FILE_FULL_DIR_INFO, FileName));
            const std::wstring_view name(reinterpret_cast<const wchar_t*>(
                                             buffer + at + offsetof(FILE_FULL_DIR_INFO, FileName)),
                                         record.FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                FolderEntry& entry = entries.emplace_back();
                entry.name = to_utf8(name);
                entry.link = (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                entry.facts.kind = (record.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                       ? LocationKind::folder
                                       : LocationKind::file;
                entry.facts.size = static_cast<std::uint64_t>(record.EndOfFile.QuadPart);
                set_modified_from_ticks(entry.facts, record.LastWriteTime.QuadPart);
            }
            if (record.NextEntryOffset == 0) break;
            at += record.NextEntryOffset;
        }
    }
}

bool servable_link_target(NativeFile folder, std::string_view name, std::string_view served_root,
                          FileFacts& facts) {
    return servable_link_target(system_location_calls(), folder, name, served_root, facts);
}

bool servable_link_target(const LocationCalls& calls, NativeFile folder, std::string_view name,
                          std::string_view served_root, FileFacts& facts) {
    // One plain name of the folder's, never a path or a device.
    std::wstring wide_name;
    std::wstring root;
    std::wstring folder_path;
    if (!to_wide(name, wide_name) || refused_component(wide_name) || wide_name.empty() ||
        wide_name == L"." || wide_name == L".." ||
        wide_name.find_first_of(L"\\/") != std::wstring::npos || !to_wide(served_root, root) ||
        calls.final_path(folder, folder_path))
        return false;
    std::error_code error;
    const FileHandle target = calls.open(join_path(folder_path, wide_name), false, error);
    std::wstring where;
    if (!target || calls.final_path(target.get(), where)) return false;
    if (!final_path_contains(root, where) || hidden_below(root, where)) return false;
    return !calls.facts(target.get(), facts);
}

}  // namespace tarnwick::platform
