#include "serve/safe_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/openat2.hpp"
#include "base/os_error.hpp"

namespace tarnwick {

namespace {

// Whatever a request names is opened for reading as it is found: without
// waiting for a writer if it is a FIFO, and without becoming the process's
// controlling terminal if it is one. What turns out to be neither a file nor
// a folder is closed again unread.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// A path of up to PATH_MAX bytes in a buffer of the caller's, so that a
// request costs no allocation here; a longer one fails with ENAMETOOLONG.
class PathBuffer {
public:
    /// Resolves `path` completely (realpath(3)); false, with errno set, if
    /// it cannot be.
    bool resolve(const std::string& path) { return ::realpath(path.c_str(), buf_) != nullptr; }

    /// The path under which the kernel knows the object open as `fd` now;
    /// false, with errno set, if it cannot tell.
    bool name_of(int fd) {
        char link[32] = "/proc/self/fd/";
        constexpr std::size_t prefix = sizeof "/proc/self/fd/" - 1;
        *std::to_chars(link + prefix, link + sizeof link - 1, fd).ptr = '\0';
        const ssize_t n = ::readlink(link, buf_, sizeof buf_);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) == sizeof buf_) {
            errno = ENAMETOOLONG;
            return false;
        }
        buf_[n] = '\0';
        return true;
    }

    /// The path after a successful resolve() or name_of().
    std::string_view view() const { return buf_; }

private:
    char buf_[PATH_MAX];
};

// Whole components only: "/srv" must not contain "/srv2". Both sides are
// canonical, so the base ends with a separator only when it is the root.
bool contains(std::string_view base, std::string_view path) {
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

// The names at the top of the served folder that begin with a dot (.git,
// .env) are kept from every client, whichever path leads there: through
// "..", a symbolic link or an encoded dot. `path` lies inside the canonical
// `base`.
bool hidden_below(std::string_view base, std::string_view path) {
    std::string_view rest = path.substr(base.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return rest.starts_with('.');
}

// A C string would silently end at an embedded NUL and name a different file.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// One pass over the bytes: every request's path is checked, and most have
// no ".." at all.
bool has_dot_dot(std::string_view path) {
    const std::size_t n = path.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (path[i] == '.' && path[i + 1] == '.' && (i == 0 || path[i - 1] == '/') &&
            (i + 2 == n || path[i + 2] == '/'))
            return true;
    }
    return false;
}

// Appends the components of `path` to the absolute path `out`, leaving out
// empty ones and "."; `path` has no "..".
void append_components(std::string& out, std::string_view path) {
    for (;;) {
        const std::size_t end = path.find('/');
        const std::string_view name = path.substr(0, end);
        if (!name.empty() && name != ".") {
            if (out.back() != '/') out.push_back('/');
            out.append(name);
        }
        if (end == std::string_view::npos) return;
        path.remove_prefix(end + 1);
    }
}

// Joined as the platform joins paths: an absolute operand replaces the base,
// and the containment check decides about it. An empty operand gives the
// base with a trailing separator, which must then be a folder.
std::string join(std::string_view base, std::string_view relative) {
    if (!relative.empty() && relative.front() == '/') return std::string(relative);
    std::string joined;
    joined.reserve(base.size() + 1 + relative.size());
    joined = base;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(relative);
    return joined;
}

LocationKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return LocationKind::file;
    if (S_ISDIR(mode)) return LocationKind::folder;
    return LocationKind::other;
}

// The outcome for an object that was opened and proven to lie inside the
// served folder, whose canonical path is the first `root_length` bytes of
// `path`: its kind and metadata come from the open handle, which is kept
// only for a file or folder opened for reading. A hidden location is
// answered as a missing one.
SafePathOutcome found(std::string path, std::size_t root_length, UniqueFd opened,
                      std::error_code open_error) {
    if (hidden_below(std::string_view(path).substr(0, root_length), path))
        return Missing{os_error(ENOENT)};
    Resolved resolved;
    resolved.path = std::move(path);
    resolved.root_length = root_length;
    resolved.open_error = open_error;
    if (::fstat(opened.get(), &resolved.metadata) != 0) {
        resolved.metadata = {};
        return resolved;
    }
    resolved.kind = kind_of(resolved.metadata.st_mode);
    if (resolved.kind != LocationKind::other && !open_error) resolved.opened = std::move(opened);
    return resolved;
}

// When no component of the joined path is a symbolic link or "..", what it
// names lies inside the served folder, and its canonical path is its own
// text with the empty and "." components left out (a relative served folder
// put after the working folder's canonical path). One open that refuses
// links on the way proves the first and opens the object at once; that is
// the cheap road most requests take. Nothing when the road does not apply
// or the open fails for a reason that following links might not share; the
// full resolution then decides. `names_uncached` tells when nothing came only
// because RESOLVE_CACHED found a name missing from the cache.
std::optional<SafePathOutcome> resolve_plain(const ServedFolder& served, std::string_view relative,
                                             std::uint64_t resolve_flags, bool& names_uncached,
                                             std::string room = {}) {
    names_uncached = false;
    if (!served.plain() || relative.starts_with('/') || has_dot_dot(relative)) return std::nullopt;
    const std::string_view base = served.path();
    // Joined in place: most requests name nothing, or a file whose path is
    // built below anyway, and neither needs an allocation for this.
    char joined[PATH_MAX];
    const bool separator = base.back() != '/';
    const std::size_t length = base.size() + separator + relative.size();
    if (length >= sizeof joined)
        return std::nullopt;  // the kernel refuses it; the full resolution says how
    char* end = std::copy(base.begin(), base.end(), joined);
    if (separator) *end++ = '/';
    *std::copy(relative.begin(), relative.end(), end) = '\0';

    UniqueFd opened(open_resolving(joined, read_flags, RESOLVE_NO_SYMLINKS | resolve_flags));
    if (!opened) {
        // A missing name or a file used as a folder stops the full
        // resolution at the same component with the same error; a link
        // (ELOOP), a name not in the kernel's cache (EAGAIN) or anything
        // else is left to it.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return Missing{os_error(e)};
        names_uncached = e == EAGAIN && (resolve_flags & RESOLVE_CACHED) != 0;
        return std::nullopt;
    }

    std::string canonical = std::move(room);
    canonical.clear();
    if (base.front() == '/') {
        canonical.reserve(served.canonical().size() + 1 + relative.size());
        canonical = served.canonical();
    } else {
        // The working folder's own path may have changed since the last
        // request (it or a folder above it renamed), so it is asked every
        // time.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
        canonical.reserve(std::char_traits<char>::length(cwd) + base.size() + 2 + relative.size());
        canonical = cwd;
        append_components(canonical, base);
    }
    const std::size_t root_length = canonical.size();
    append_components(canonical, relative);
    return found(std::move(canonical), root_length, std::move(opened), {});
}

// The road through symbolic links and "..": open what the joined path leads
// to, following everything, then ask the kernel where the opened object
// lies and compare that with the served folder, itself resolved afresh.
// Whatever the names lead to by then, the check and everything after it
// concern that one object.
SafePathOutcome resolve_following(std::string_view base, std::string_view relative) {
    std::string joined = join(base, relative);
    if (joined.size() >= PATH_MAX) {
        // Longer than the kernel takes in one call, as runs of "." and ".."
        // can make it: shortened to where it leads now. That is only a name
        // again, opened and checked below like any other.
        PathBuffer shortened;
        if (!shortened.resolve(joined)) return Missing{last_os_error()};
        joined = shortened.view();
    }
    std::error_code open_error;
    UniqueFd opened(::open(joined.c_str(), read_flags | O_CLOEXEC));
    if (!opened) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG)
            return Missing{os_error(e)};
        // Found, but not to be opened for reading (no permission to read
        // it, a socket): a handle that only locates it still shows where
        // and what it is, and the open's error goes with the outcome.
        open_error = os_error(e);
        opened.reset(::open(joined.c_str(), O_PATH | O_CLOEXEC));
        if (!opened) return Missing{last_os_error()};
    }

    PathBuffer where;
    if (!where.name_of(opened.get())) {
        // Without /proc the object's place cannot be proven: refused.
        if (errno == ENAMETOOLONG) return Missing{os_error(ENAMETOOLONG)};
        return Traversal{};
    }
    PathBuffer canonical_base;
    if (!canonical_base.resolve(std::string(base))) return Missing{last_os_error()};
    if (!contains(canonical_base.view(), where.view())) return Traversal{};
    return found(std::string(where.view()), canonical_base.view().size(), std::move(opened),
                 open_error);
}

}  // namespace

bool servable_from(std::string_view served_root, int opened) {
    PathBuffer where;
    return where.name_of(opened) && contains(served_root, where.view()) &&
           !hidden_below(served_root, where.view());
}

ServedFolder::ServedFolder(std::string_view path)
    : path_(path), has_nul_(tarnwick::has_nul(path)), plain_(!path.empty() && !has_dot_dot(path)) {
    if (plain_ && path.front() == '/') {
        canonical_.push_back('/');
        append_components(canonical_, path);
    }
}

SafePathOutcome resolve_safe_path(const ServedFolder& base, std::string_view relative) {
    return resolve_safe_path(base, relative, AtOnce{.names_uncached = true});
}

SafePathOutcome resolve_safe_path(const ServedFolder& base, std::string_view relative,
                                  const AtOnce& tried) {
    if (base.has_nul() || has_nul(relative)) return Missing{os_error(EINVAL)};
    bool names_uncached = false;
    if (tried.names_uncached) {
        if (auto plain = resolve_plain(base, relative, 0, names_uncached)) return std::move(*plain);
    }
    return resolve_following(base.path(), relative);
}

AtOnce resolve_safe_path_at_once(const ServedFolder& base, std::string_view relative,
                                 std::string room) {
    if (base.has_nul() || has_nul(relative)) return AtOnce{.outcome = Missing{os_error(EINVAL)}};
    // The outcome is made where it is kept, not moved there.
    bool names_uncached = false;
    AtOnce at_once{
        .outcome = resolve_plain(base, relative, RESOLVE_CACHED, names_uncached, std::move(room))};
    at_once.names_uncached = names_uncached;
    return at_once;
}

}  // namespace tarnwick
