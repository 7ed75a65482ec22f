// A folder of its own under the temporary folder for one test, removed with
// everything in it when the test ends.
#pragma once

#include <windows.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/windows/wide_text.hpp"

namespace tarnwick::platform {

class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() /
                    (L"tw_" + std::to_wstring(random()) + std::to_wstring(random()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// The path of `relative` below the folder, in UTF-8.
    std::string utf8(std::wstring_view relative = {}) const {
        return to_utf8((relative.empty() ? path_ : path_ / relative).wstring());
    }

    /// Makes the folder `relative` and those above it.
    void folder(std::wstring_view relative) const {
        std::filesystem::create_directories(path_ / relative);
    }

    /// Writes the file `relative` with `content`.
    void file(std::wstring_view relative, std::string_view content) const {
        const HANDLE h = ::CreateFileW((path_ / relative).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW");
        DWORD written = 0;
        const BOOL ok =
            ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        ::CloseHandle(h);
        if (!ok || written != content.size()) throw std::runtime_error("WriteFile");
    }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::platform
