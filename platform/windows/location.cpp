#include "platform/location.hpp"

#include <windows.h>

#include <utility>

#include "platform/error_text.hpp"
#include "platform/windows/file_time.hpp"
#include "platform/windows/location_calls.hpp"
#include "platform/windows/path_rules.hpp"
#include "platform/windows/wide_text.hpp"

namespace tarnwick::platform {

namespace {

std::error_code windows_error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

Resolution missing(std::error_code error) {
    Resolution r;
    r.outcome = Resolution::Outcome::missing;
    r.error = error;
    return r;
}

Resolution outside() {
    Resolution r;
    r.outcome = Resolution::Outcome::outside;
    return r;
}

// The path to hand to CreateFileW: made absolute and normalised as Win32
// does for every path ("." and ".." taken away by their text, "/" turned
// into "\"), with the prefix that lifts the limit of MAX_PATH characters
// when it is longer.
std::wstring path_to_open(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;  // CreateFileW reports what is wrong with it
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    if (full.size() < MAX_PATH - 12 || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
        return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

class SystemLocationCalls final : public LocationCalls {
public:
    FileHandle open(const std::wstring& path, bool for_reading,
                    std::error_code& error) const override {
        const HANDLE opened = ::CreateFileW(
            path_to_open(path).c_str(), for_reading ? GENERIC_READ : FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            error = last_error();
            return FileHandle();
        }
        error = {};
        return FileHandle(opened);
    }

    std::error_code final_path(NativeFile file, std::wstring& path) const override {
        path.assign(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length =
                ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (length == 0) return last_error();
            if (length < path.size()) {
                path.resize(length);
                return {};
            }
            path.assign(length, L'\0');  // the size needed, its NUL included
        }
    }

    std::error_code facts(NativeFile file, FileFacts& facts) const override {
        return read_facts(file, facts);
    }
};

}  // namespace

std::error_code read_facts(NativeFile file, FileFacts& facts) noexcept {
    facts = {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return last_error();
    // A device, a pipe or a console is neither a file nor a folder.
    if (::GetFileType(file) != FILE_TYPE_DISK)
        facts.kind = LocationKind::other;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        facts.kind = LocationKind::folder;
    else
        facts.kind = LocationKind::file;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    set_modified_from_ticks(
        facts, static_cast<std::int64_t>(
                   (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime));
    facts.device = info.dwVolumeSerialNumber;
    facts.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

std::error_code open_named_file(std::string_view path, FileHandle& file, FileFacts& facts) {
    file.reset();
    facts = {};
    std::wstring wide;
    if (path.find('\0') != std::string_view::npos) return windows_error(ERROR_INVALID_NAME);
    if (!to_wide(path, wide)) return windows_error(ERROR_NO_UNICODE_TRANSLATION);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder fails to open (access
    // denied), as it should here.
    const HANDLE opened = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    FileHandle handle(opened);
    if (const std::error_code error = read_facts(handle.get(), facts)) return error;
    if (facts.kind != LocationKind::file) {
        facts = {};
        return windows_error(ERROR_FILE_NOT_FOUND);
    }
    file = std::move(handle);
    return {};
}

const LocationCalls& system_location_calls() {
    static const SystemLocationCalls calls;
    return calls;
}

Resolution resolve_location(std::string_view served_folder, std::string_view relative) {
    return resolve_location(system_location_calls(), served_folder, relative);
}

Resolution resolve_location(const LocationCalls& calls, std::string_view served_folder,
                            std::string_view relative) {
    // A NUL would end the name early, where the system reads it.
    if (served_folder.find('\0') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos)
        return missing(windows_error(ERROR_INVALID_NAME));
    std::wstring base;
    std::wstring rest;
    if (!to_wide(served_folder, base) || !to_wide(relative, rest))
        return missing(windows_error(ERROR_NO_UNICODE_TRANSLATION));
    // No folder: joined, the path would start at the drive's root.
    if (base.empty()) return missing(windows_error(ERROR_PATH_NOT_FOUND));
    if (names_own_root(rest)) return outside();
    if (has_refused_component(rest)) return missing(windows_error(ERROR_INVALID_NAME));
    const std::wstring joined = join_path(base, rest);

    std::error_code error;
    FileHandle opened = calls.open(joined, true, error);
    std::error_code open_error;
    if (!opened) {
        // Found, but not to be opened for reading (no permission to read
        // it, another program's sharing mode): a handle that only locates it
        // still shows where and what it is, and the error goes with it.
        if (error.value() != ERROR_ACCESS_DENIED && error.value() != ERROR_SHARING_VIOLATION)
            return missing(error);
        open_error = error;
        opened = calls.open(joined, false, error);
        if (!opened) return missing(error);
    }
    std::wstring where;
    // Where the system cannot say where the object lies, it is refused.
    if (calls.final_path(opened.get(), where)) return outside();

    std::wstring root;
    {
        const FileHandle served = calls.open(base, false, error);
        if (!served) return missing(error);
        if (const std::error_code e = calls.final_path(served.get(), root)) return missing(e);
    }
    if (!final_path_contains(root, where)) return outside();
    if (hidden_below(root, where)) return missing(windows_error(ERROR_FILE_NOT_FOUND));

    Resolution r;
    r.outcome = Resolution::Outcome::inside;
    Location& location = r.location;
    location.path = to_utf8(root);
    location.root_length = location.path.size();
    append_utf8(location.path, std::wstring_view(where).substr(root.size()));
    location.open_error = open_error;
    if (calls.facts(opened.get(), location.facts)) location.facts = {};
    if (location.facts.kind != LocationKind::other && !open_error)
        location.opened = std::move(opened);
    return r;
}

bool path_contains(std::string_view base, std::string_view path) noexcept {
    if (base.empty() || !path.starts_with(base)) return false;
    return path.size() == base.size() || base.back() == '\\' || path[base.size()] == '\\';
}

}  // namespace tarnwick::platform
