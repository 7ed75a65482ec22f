#!/usr/bin/env bash
# Builds Tarnwick with its tests and runs all of them: once optimised, once
# under AddressSanitizer with UndefinedBehaviorSanitizer, and the threaded
# and black-box tests once more under ThreadSanitizer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The onion service tests check the listener forms and the sample files with
# the tools that use them: systemd (systemd-socket-activate, systemd-analyze),
# curl, tor and onionbalance, offline and on a private Tor network, where
# wget goes through torsocks and Chromium through tor's SOCKS port; the
# downloader tests use wget and curl, and standard HTTP reads the media types
# of media-types. The packaging tests build the Debian package (dpkg-dev and
# file for its dependencies) and check it with lintian.
ensure_packages "${build_packages[@]}" libgtest-dev python3 chromium wget curl \
    systemd tor torsocks onionbalance media-types dpkg-dev file lintian

echo "== format"
bash "$repo_root/scripts/check-format.sh"

# Each stage prints its own CTest summary; the script fails if any stage does.
run_stage() {
    local name=$1 dir=$2
    shift 2
    echo "== $name"
    build_into "$dir" "$@"
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-})
}

run_stage "optimised build" "$repo_root/build/test" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON

# The package installed with apt on a Debian 12 system made by debootstrap
# (cached in build/system-root) and booted with systemd-nspawn. It needs root
# and a machine that can boot a container; elsewhere its tests are skipped
# and the reason is printed.
echo "== booted package"
ensure_packages debootstrap systemd-container dpkg-dev file
(cd "$repo_root/tests/system" &&
    TARNWICK_BUILD_DIR="$repo_root/build/test" PYTHONDONTWRITEBYTECODE=1 \
        timeout 1800 python3 -m unittest -v test_booted_package)

# The optimised build behind onion services of a private Tor network on
# 127.0.0.1 (about two minutes); TARNWICK_ONION_BIN puts another server there.
echo "== onion services on a private Tor network"
python3 "$repo_root/tests/onion/run.py" \
    --binary "${TARNWICK_ONION_BIN:-$repo_root/build/test/tarnwick}"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
CTEST_ARGS="-E blackbox_test_browser" \
    run_stage "address and undefined-behaviour sanitizers" "$repo_root/build/asan" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTARNWICK_WERROR=ON \
    -DTARNWICK_SANITIZE=address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
CTEST_ARGS="-R BlockingPool|RunBlocking|MemoryBudget|BudgetedListing|SpareStorage|WorkerBalance|AsioAdapter|Config|Connection\.|FileServing|blackbox -E blackbox_test_browser" \
    run_stage "thread sanitizer" "$repo_root/build/tsan" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTARNWICK_WERROR=ON \
    -DTARNWICK_SANITIZE=thread
