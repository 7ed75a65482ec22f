#include "serve/safe_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/openat2.hpp"
#include "base/os_error.hpp"

namespace tarnwick {

namespace {

// realpath(3) into a caller-owned buffer, so a request costs no allocation
// here; a path that does not fit fails with ENAMETOOLONG.
class Canonical {
public:
    /// Resolves `path` completely; false (with errno set) if it cannot be.
    bool resolve(const std::string& path) { return ::realpath(path.c_str(), buf_) != nullptr; }

    /// The resolved path after a successful resolve().
    std::string_view view() const { return buf_; }
    const char* c_str() const { return buf_; }

private:
    char buf_[PATH_MAX];
};

// Whole components only: "/srv" must not contain "/srv2". Both sides are
// canonical, so the base ends with a separator only when it is the root.
bool contains(std::string_view base, std::string_view path) {
    if (!path.starts_with(base))
        return false;
    return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

// A C string would silently end at an embedded NUL and name a different file.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// True when every component of `path` is a plain name: none empty, none
// "." or "..". An empty path has no components.
bool has_plain_components(std::string_view path) {
    if (path.empty())
        return true;
    for (;;) {
        std::size_t end = path.find('/');
        std::string_view name = path.substr(0, end);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        path.remove_prefix(end + 1);
    }
}

LocationKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return LocationKind::file;
    if (S_ISDIR(mode)) return LocationKind::folder;
    return LocationKind::other;
}

// The answer to a walk of plain names that failed with errno `e`: a missing
// name or a file used as a folder is the full resolution's answer too (it
// fails at the same component with the same error); anything else is left
// to it.
std::optional<SafePathOutcome> failed_walk(int e) {
    if (e == ENOENT || e == ENOTDIR)
        return Missing{os_error(e)};
    return std::nullopt;
}

// An absolute path of plain names that the kernel walks without meeting a
// symbolic link is its own canonical form. When the served folder is written
// that way (as it usually is), one look at the location and one open prove
// what two full canonicalisations would compute, at a fraction of the cost:
// those check every component of both paths for a link, each check a walk
// from the root. Nothing when the shortcut does not apply or a step fails for
// any other reason; the full resolution then decides.
//
// The look (which does not open anything) tells what to open: a file is
// opened for reading as long as that needs no disk, a folder for listing,
// anything else (a pipe, a device) only as a path, because opening it for
// reading could act on it. The open, refusing links, is the proof.
std::optional<SafePathOutcome> resolve_plain(std::string_view base, std::string_view relative) {
    if (base.empty() || base.front() != '/')
        return std::nullopt;
    std::string_view folder = base.substr(1);
    if (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    if (!has_plain_components(folder) || !has_plain_components(relative))
        return std::nullopt;

    // The served folder is looked at with a trailing separator, as joining
    // an empty relative path gives it: it must be a folder.
    std::string joined;
    joined.reserve(base.size() + relative.size() + 2);
    joined += '/';
    joined += folder;
    if (!folder.empty())
        joined += '/';
    joined += relative;
    std::size_t canonical_size = relative.empty() && !folder.empty() ? joined.size() - 1 : joined.size();

    struct statx sx {};
    if (::statx(AT_FDCWD, joined.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0)
        return failed_walk(errno);
    if (S_ISLNK(sx.stx_mode))
        return std::nullopt;
    const LocationKind kind = kind_of(sx.stx_mode);
    int fd = -1;
    switch (kind) {
    case LocationKind::file:
        // Not blocking and no controlling terminal, in case the name was
        // given to something else since the look.
        fd = open_resolving(joined, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_NO_SYMLINKS | RESOLVE_CACHED);
        break;
    case LocationKind::folder:
        fd = open_resolving(joined, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
        break;
    case LocationKind::other:
        fd = open_resolving(joined, O_PATH, RESOLVE_NO_SYMLINKS);
        break;
    }
    if (fd < 0)
        return failed_walk(errno);
    UniqueFd opened(fd);
    if (kind == LocationKind::other)
        opened.reset();
    joined.resize(canonical_size);
    return Resolved{std::move(joined), kind, std::move(opened)};
}

}  // namespace

SafePathOutcome resolve_safe_path(std::string_view base, std::string_view relative) {
    if (has_nul(base) || has_nul(relative))
        return Missing{os_error(EINVAL)};
    if (auto plain = resolve_plain(base, relative))
        return std::move(*plain);

    // Resolved anew on every call: a served folder that is replaced or
    // relinked while the server runs takes effect at once.
    const std::string base_text(base);
    Canonical canonical_base;
    if (!canonical_base.resolve(base_text))
        return Missing{last_os_error()};

    // Joined as the platform joins paths: an absolute operand replaces the
    // base, and the containment check below decides about it.
    std::string joined;
    if (!relative.empty() && relative.front() == '/') {
        joined = relative;
    } else {
        joined.reserve(base_text.size() + 1 + relative.size());
        joined = base_text;
        if (joined.empty() || joined.back() != '/')
            joined.push_back('/');
        joined.append(relative);
    }

    Canonical canonical_joined;
    if (!canonical_joined.resolve(joined))
        return Missing{last_os_error()};

    if (!contains(canonical_base.view(), canonical_joined.view()))
        return Traversal{};
    // Following links, and "other" when the metadata cannot be read.
    struct stat st {};
    const LocationKind kind =
        ::stat(canonical_joined.c_str(), &st) == 0 ? kind_of(st.st_mode) : LocationKind::other;
    return Resolved{std::string(canonical_joined.view()), kind};
}

}  // namespace tarnwick
