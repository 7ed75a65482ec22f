#!/usr/bin/env bash
# Fails, naming each place, when a tracked C++ file differs from what
# clang-format makes of it under the repository's .clang-format.
# `scripts/check-format.sh --fix` rewrites the files instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages clang-format git

cd "$repo_root"
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "Unformatted C++ above; scripts/check-format.sh --fix rewrites it." >&2
    exit 1
fi
echo "All ${#files[@]} C++ files follow .clang-format."
