#!/usr/bin/env bash
# Fails, naming each place, when clang-tidy finds anything in a C++ source
# file of the project under the repository's .clang-tidy. The files are
# checked side by side, as compiled by clang++ in build/tidy (only configured,
# for its compile database; nothing is built).
#
#   scripts/check-tidy.sh [FILE...]   (default: every source file)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${build_packages[@]}" clang clang-tidy libgtest-dev git python3

dir=$repo_root/build/tidy
cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# A database with one command per file: the fuzz targets' replay main is
# compiled once for each target, and clang-tidy would check it each time.
# It lists every tracked source that the build compiles (the layer probe is
# made not to compile), those that see Asio first and the largest first, so
# that the longest checks do not start last.
database=$dir/one-per-file
mkdir -p "$database"
cd "$repo_root"
mapfile -t compiled < <(git ls-files -- '*.cpp' | grep -v '^tests/layers/' |
    python3 -c '
import json, os, sys
root, database = sys.argv[1], sys.argv[2]
tracked = {os.path.join(root, line.strip()) for line in sys.stdin}
entries = {}
for entry in json.load(open(os.path.join(database, "..", "compile_commands.json"))):
    if entry["file"] in tracked:
        entries.setdefault(entry["file"], entry)
json.dump(list(entries.values()), open(os.path.join(database, "compile_commands.json"), "w"))
cost = lambda f: ("layers/runtime" in entries[f]["command"], os.path.getsize(f))
for f in sorted(entries, key=cost, reverse=True):
    print(os.path.relpath(f, root))
' "$repo_root" "$database")
if [ $# -gt 0 ]; then
    files=("$@")
else
    files=("${compiled[@]}")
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
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_one "$@"' _ "$database"; then
    echo "clang-tidy findings above; fix the code, or turn a check off in .clang-tidy" \
        "with its reason." >&2
    exit 1
fi
echo "All ${#files[@]} C++ source files pass clang-tidy."
