#!/usr/bin/env bash
# Cross-builds Tarnwick for Windows into build/windows with Debian's MinGW-w64
# toolchain, the unit tests with it; `scripts/build-windows.sh --test` also
# runs them under wine.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${windows_packages[@]}"
dir=$repo_root/build/windows
cmake -S "$repo_root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ "${1:-}" = "--test" ]; then
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
fi
