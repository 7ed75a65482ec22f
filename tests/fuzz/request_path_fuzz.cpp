// Any request path through decoding, trimming and safe resolution against a
// fixed tree with links in and out: a resolved location always lies inside
// the served folder and never below a name at its top that begins with a
// dot, nothing outside it is ever resolved, and what comes open is what the
// resolved path names.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "serve/request_path.hpp"
#include "serve/safe_path.hpp"

namespace {

struct Tree {
    std::string root;    // canonical temporary folder
    std::string served;  // root + "/srv"
};

void write_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    std::fputs("x", f);
    std::fclose(f);
}

// srv/{a/b/c.txt, d.txt, in -> a, out -> .., outfile -> ../secret, chain -> in/../../secret2,
//      .env, .git/config, peek -> .git}
// srv2/e.txt, secret, secret2
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

const Tree& tree();

void remove_tree() { ::nftw(tree().root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

const Tree& tree() {
    // Never destroyed, so that it outlives the removal at exit.
    static const Tree* t = [] {
        char pattern[] = "/tmp/tarnwick-fuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        char* real = ::realpath(pattern, nullptr);
        Tree made{real, std::string(real) + "/srv"};
        std::free(real);
        const std::string& r = made.root;
        ::mkdir(made.served.c_str(), 0755);
        ::mkdir((made.served + "/a").c_str(), 0755);
        ::mkdir((made.served + "/a/b").c_str(), 0755);
        ::mkdir((r + "/srv2").c_str(), 0755);
        write_file(made.served + "/a/b/c.txt");
        write_file(made.served + "/d.txt");
        write_file(r + "/srv2/e.txt");
        write_file(r + "/secret");
        write_file(r + "/secret2");
        ::mkdir((made.served + "/.git").c_str(), 0755);
        write_file(made.served + "/.env");
        write_file(made.served + "/.git/config");
        if (::symlink("a", (made.served + "/in").c_str()) != 0 ||
            ::symlink(".git", (made.served + "/peek").c_str()) != 0 ||
            ::symlink("..", (made.served + "/out").c_str()) != 0 ||
            ::symlink("../secret", (made.served + "/outfile").c_str()) != 0 ||
            ::symlink("in/../../secret2", (made.served + "/chain").c_str()) != 0) {
            std::abort();
        }
        std::atexit(remove_tree);
        return new Tree(std::move(made));
    }();
    return *t;
}

bool inside(std::string_view base, std::string_view path) {
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

// `path` lies inside `base`.
bool hidden(std::string_view base, std::string_view path) {
    return path.size() > base.size() + 1 && path[base.size() + 1] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Tree& t = tree();
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string decoded = tarnwick::percent_decode(raw);
    std::string_view relative = tarnwick::trim_request_path(decoded);
    if (!relative.empty() &&
        (relative.front() == '/' || relative.front() == '.' || relative.back() == '/')) {
        std::abort();
    }
    auto outcome = tarnwick::resolve_safe_path(t.served, relative);
    if (auto* resolved = std::get_if<tarnwick::Resolved>(&outcome)) {
        struct stat st {};
        if (!inside(t.served, resolved->path) || hidden(t.served, resolved->path) ||
            ::stat(resolved->path.c_str(), &st) != 0 || resolved->served_root() != t.served)
            std::abort();
        // What came open is what the path names.
        struct stat opened {};
        if (resolved->opened && (::fstat(resolved->opened.get(), &opened) != 0 ||
                                 opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
            std::abort();
        }
        if (resolved->kind != tarnwick::LocationKind::other && !resolved->opened) std::abort();
    }
    return 0;
}
