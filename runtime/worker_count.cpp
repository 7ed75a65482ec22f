#include "runtime/worker_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

std::optional<std::uint64_t> decimal(std::string_view s) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// mountinfo writes a space, tab, newline and backslash in a path as a
// backslash and three octal digits.
std::string unescape_octal(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i > 3) {
            std::string_view digits = s.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

template <typename Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!each(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

unsigned affinity_cpus() {
    // The mask may be larger than cpu_set_t's 1,024 CPUs; the call refuses
    // a buffer smaller than the kernel's own mask with EINVAL.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int got = ::sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(count);
        if (error != EINVAL) break;
    }
    return std::thread::hardware_concurrency();
}

std::optional<unsigned> quota_cpus() {
    const auto cgroups = read_text("/proc/self/cgroup");
    const auto mounts = read_text("/proc/self/mountinfo");
    if (!cgroups || !mounts) return std::nullopt;
    const auto path = cgroup_v2_path(*cgroups);
    const auto mount = cgroup_v2_mount(*mounts);
    if (!path || !mount) return std::nullopt;
    return quota_cpus_of(*mount, *path);
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto fields = words(text);
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = decimal(fields[0]);
    const auto period = decimal(fields[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_cgroup) {
    std::optional<std::string> path;
    for_each_line(proc_cgroup, [&path](std::string_view line) {
        if (line.substr(0, 3) != "0::") return true;
        line.remove_prefix(3);
        if (!line.empty() && line.front() == '/') path = std::string(line);
        return false;
    });
    return path;
}

std::optional<CgroupMount> cgroup_v2_mount(std::string_view mountinfo) {
    std::optional<CgroupMount> found;
    for_each_line(mountinfo, [&found](std::string_view line) {
        const auto fields = words(line);
        // ID, parent ID, major:minor, root, mount point, options, optional
        // fields ending at "-", then the file system's type.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 7 || dash == fields.end() || dash + 1 == fields.end()) return true;
        if (dash - fields.begin() < 6 || *(dash + 1) != "cgroup2") return true;
        found = CgroupMount{unescape_octal(fields[3]), unescape_octal(fields[4])};
        return false;
    });
    return found;
}

std::optional<std::string> cgroup_folder(const CgroupMount& mount, std::string_view cgroup) {
    std::string_view root = mount.root;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    std::string_view below;
    if (root == "/") {
        below = cgroup;
    } else if (cgroup == root) {
        below = "";
    } else if (cgroup.substr(0, root.size()) == root && cgroup.size() > root.size() &&
               cgroup[root.size()] == '/') {
        below = cgroup.substr(root.size());
    } else {
        return std::nullopt;
    }
    std::string folder = mount.mount_point;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    if (folder == "/" && !below.empty()) folder.clear();
    folder += below;
    return folder;
}

std::optional<unsigned> quota_cpus_of(const CgroupMount& mount, std::string_view cgroup) {
    auto folder = cgroup_folder(mount, cgroup);
    if (!folder) return std::nullopt;
    // A quota on a cgroup above, such as a slice's, confines every cgroup
    // under it; the root of the hierarchy has no cpu.max.
    const std::string top = cgroup_folder(mount, mount.root).value_or(mount.mount_point);
    std::optional<unsigned> least;
    for (;;) {
        if (const auto text = read_text(*folder + "/cpu.max")) {
            if (const auto cpus = cpus_of_cpu_max(*text); cpus && (!least || *cpus < *least))
                least = cpus;
        }
        if (*folder == top) break;
        const std::size_t slash = folder->rfind('/');
        if (slash == std::string::npos || slash < top.size())
            *folder = top;
        else
            folder->resize(slash);
    }
    return least;
}

unsigned choose_worker_count(std::optional<unsigned> requested, unsigned affinity_cpus,
                             std::optional<unsigned> quota_cpus) {
    if (requested) return std::max(1u, *requested);
    unsigned count = std::max(1u, affinity_cpus);
    if (quota_cpus) count = std::min(count, std::max(1u, *quota_cpus));
    return count;
}

CpuAllowance read_cpu_allowance() { return {affinity_cpus(), quota_cpus()}; }

}  // namespace tarnwick
