#include "base/os_error.hpp"

#include <cerrno>
#include <charconv>

#include "platform/error_text.hpp"

namespace tarnwick {

namespace {

// An error of the operating system's: its own codes (the system category)
// or errno values (the generic category).
bool from_os(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

// The description: the system's text for its own codes, the category's for
// any other (errno values included, whose texts the C library keeps).
void append_description(std::string& out, const std::error_code& ec) {
    if (ec.category() == std::system_category())
        platform::append_description(out, ec.value());
    else
        out += ec.message();
}

void append_code(std::string& out, int code) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
}

}  // namespace

std::error_code last_os_error() { return platform::last_error(); }

std::string_view error_kind(const std::error_code& ec) {
    if (!from_os(ec)) return "other";
    const int code =
        ec.category() == std::system_category() ? platform::portable_code(ec.value()) : ec.value();
    switch (code) {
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
#if defined(ESTALE)  // MinGW's C library has none
        case ESTALE: return "stale network file handle";
#endif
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
    append_description(out, ec);
    out += " (os error ";
    append_code(out, ec.value());
    out += ')';
}

std::string detailed_error_text(const std::error_code& ec) {
    std::string text;
    append_description(text, ec);
    text += " (os error ";
    append_code(text, ec.value());
    text += ", kind: ";
    text += error_kind(ec);
    text += ")";
    return text;
}

}  // namespace tarnwick
