#include "platform/error_text.hpp"

#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <charconv>

#include "platform/windows/wide_text.hpp"

namespace tarnwick::platform {

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

void append_description(std::string& out, int code) {
    wchar_t* text = nullptr;
    // The system's own text, in the language of the user's settings;
    // IGNORE_INSERTS leaves a placeholder such as "%1" as it is written.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        out += "Unknown error ";
        char digits[16];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
        return;
    }
    // The texts end in "\r\n", and a few run over several lines; a console
    // line takes them as one, each line break turned into a space.
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
        view.remove_suffix(1);
    std::wstring one_line;
    one_line.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) {
        const wchar_t c = view[i];
        if (c != L'\r' && c != L'\n') {
            one_line.push_back(c);
        } else if (!one_line.empty() && one_line.back() != L' ') {
            one_line.push_back(L' ');
        }
    }
    ::LocalFree(text);
    append_utf8(out, one_line);
}

int portable_code(int code) noexcept {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case WSAEACCES: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY: return EBUSY;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
        case WSAEMFILE: return EMFILE;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
        case WSAENOTEMPTY: return ENOTEMPTY;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case WSAESHUTDOWN: return EPIPE;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NO_UNICODE_TRANSLATION:
        case WSAEINVAL: return EINVAL;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case WSAENAMETOOLONG: return ENAMETOOLONG;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_FILE_TOO_LARGE: return EFBIG;
        case ERROR_NEGATIVE_SEEK:
        case ERROR_SEEK_ON_DEVICE: return ESPIPE;
        case ERROR_POSSIBLE_DEADLOCK: return EDEADLK;
        case ERROR_TOO_MANY_LINKS: return EMLINK;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
        case ERROR_TIMEOUT:
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAEINTR: return EINTR;
        case WSAEWOULDBLOCK: return EAGAIN;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAENETDOWN: return ENETDOWN;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAENOTCONN: return ENOTCONN;
        default: return 0;
    }
}

}  // namespace tarnwick::platform
