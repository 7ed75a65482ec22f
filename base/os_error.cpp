#include "base/os_error.hpp"

#include <string.h>

#include <cerrno>
#include <charconv>

namespace tarnwick {

std::error_code last_os_error() { return os_error(errno); }

std::string_view error_kind(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return "other";
    switch (ec.value()) {
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset";
        case ECONNABORTED: return "connection aborted";
        case ENOTCONN: return "not connected";
        case EADDRINUSE: return "address in use";
        case EADDRNOTAVAIL: return "address not available";
        case ENETDOWN: return "network down";
        case ENETUNREACH: return "network unreachable";
        case EHOSTUNREACH: return "host unreachable";
        case EPIPE: return "broken pipe";
        case EEXIST: return "already exists";
        case EAGAIN: return "would block";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only filesystem";
        case ELOOP: return "filesystem loop";
        case ESTALE: return "stale network file handle";
        case EINVAL: return "invalid input";
        case ETIMEDOUT: return "timed out";
        case ENOSPC: return "storage full";
        case ESPIPE: return "not seekable";
        case EFBIG: return "file too large";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        case EDEADLK: return "deadlock";
        case EXDEV: return "crosses devices";
        case EMLINK: return "too many links";
        case ENAMETOOLONG: return "invalid filename";
        case E2BIG: return "argument list too long";
        case EINTR: return "interrupted";
        case ENOSYS: return "unsupported";
        case ENOMEM: return "out of memory";
        case EMFILE:
        case ENFILE: return "too many open files";
        case ENOBUFS: return "no buffer space";
        case EPROTO: return "protocol error";
        default: return "other";
    }
}

std::string short_error_text(const std::error_code& ec) {
    std::string text;
    append_short_error_text(text, ec);
    return text;
}

void append_short_error_text(std::string& out, const std::error_code& ec) {
    const bool from_os =
        ec.category() == std::system_category() || ec.category() == std::generic_category();
    // A name that does not exist is the failure of every 404, by far the
    // most frequent one: its text goes in as one piece.
    if (from_os && ec.value() == ENOENT) {
        out += std::string_view("No such file or directory (os error 2)");
        return;
    }
    // The program never switches from the "C" locale, where strerror's text
    // is the untranslated description; reading that directly skips a
    // message-catalogue lookup for every error.
    const char* description = from_os ? ::strerrordesc_np(ec.value()) : nullptr;
    if (description != nullptr)
        out += description;
    else
        out += ec.message();
    out += " (os error ";
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, ec.value()).ptr);
    out += ')';
}

std::string detailed_error_text(const std::error_code& ec) {
    std::string text = ec.message();
    text += " (os error ";
    text += std::to_string(ec.value());
    text += ", kind: ";
    text += error_kind(ec);
    text += ")";
    return text;
}

}  // namespace tarnwick
