#!/usr/bin/env bash
# Builds Tarnwick with its tests and runs all of them.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}" libgtest-dev libgmock-dev python3 chromium
build_into "$repo_root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON
cd "$repo_root/build/test"
ctest --output-on-failure -j "$(nproc)"
