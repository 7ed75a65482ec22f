#!/usr/bin/env bash
# Fails, naming each place, when clang-tidy finds anything in a C++ source
# file of the project under the repository's .clang-tidy. The files are
# checked side by side, as compiled by clang++ in build/tidy (only configured,
# for its compile database; nothing is built).
#
#   scripts/check-tidy.sh [FILE...]   (default: every source file)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${build_packages[@]}" clang clang-tidy libgtest-dev git

dir=$repo_root/build/tidy
cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

cd "$repo_root"
if [ $# -gt 0 ]; then
    files=("$@")
else
    # Every tracked source that the build compiles; the layer probe is made
    # not to compile.
    mapfile -t files < <(git ls-files -- '*.cpp' | grep -v '^tests/layers/' |
        grep -Fxf <(sed -n "s|^ *\"file\": \"$repo_root/\(.*\)\",\?\$|\1|p" \
            "$dir/compile_commands.json" | sort -u))
fi

# One clang-tidy per file; each prints its findings at once when it fails,
# without the counts of suppressed warnings from the headers of libraries.
check_one() {
    local output
    if ! output=$(clang-tidy -p "$1" --quiet "$2" 2>&1); then
        printf '%s\n' "$output" | grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
        return 1
    fi
}
export -f check_one
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_one "$@"' _ "$dir"; then
    echo "clang-tidy findings above; fix the code, or turn a check off in .clang-tidy" \
        "with its reason." >&2
    exit 1
fi
echo "All ${#files[@]} C++ source files pass clang-tidy."
