#include "src/safe_path.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "src/os_error.hpp"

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

}  // namespace

SafePathOutcome resolve_safe_path(std::string_view base, std::string_view relative) {
    if (has_nul(base) || has_nul(relative))
        return Missing{os_error(EINVAL)};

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
    return Resolved{std::string(canonical_joined.view())};
}

}  // namespace tarnwick
