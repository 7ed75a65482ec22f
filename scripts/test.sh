#!/usr/bin/env bash
# Checks the C++ with clang-format and clang-tidy, builds Tarnwick with its
# tests and runs all of them: once optimised with g++ (with its package on a
# booted Debian 12, and behind onion services of a private Tor network),
# once with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, once more so with g++, and the threaded and
# black-box tests under ThreadSanitizer; then runs every fuzz target for a
# short while. Every build treats warnings as errors.
# FUZZ_SECONDS sets how long each fuzz target runs (default 30).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The onion service tests check the listener forms and the sample files with
# the tools that use them: systemd (systemd-socket-activate, systemd-analyze),
# curl, tor and onionbalance, offline and on a private Tor network, where
# wget goes through torsocks and Chromium through tor's SOCKS port; the
# downloader tests use wget and curl, and standard HTTP reads the media types
# of media-types. The packaging tests build the Debian package (dpkg-dev and
# file for its dependencies) and check it with lintian. clang++ needs its
# sanitizer and libFuzzer runtimes.
ensure_packages "${build_packages[@]}" libgtest-dev python3 chromium wget curl \
    systemd tor torsocks onionbalance media-types dpkg-dev file lintian \
    clang clang-format clang-tidy libclang-rt-14-dev

stage_times=()
# Runs a stage given as a command and keeps its wall time for the summary.
timed() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    stage_times+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}

# Each build stage prints its own CTest summary; the script fails if any
# stage does.
build_and_test() {
    local dir=$1
    shift
    build_into "$dir" "$@"
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-})
}

timed "format" bash "$repo_root/scripts/check-format.sh"
timed "clang-tidy" bash "$repo_root/scripts/check-tidy.sh"

timed "optimised build (g++)" build_and_test "$repo_root/build/test" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON

# The Windows build, cross-compiled with MinGW-w64; its tests run under wine
# in a prefix of the build's own (build/windows/wine-prefix).
ensure_packages "${windows_packages[@]}"
CTEST_ARGS="--timeout 300" \
    timed "windows" build_and_test "$repo_root/build/windows" \
    -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON

# The package installed with apt on a Debian 12 system made by debootstrap
# (cached in build/system-root) and booted with systemd-nspawn. It needs root
# and a machine that can boot a container; elsewhere its tests are skipped
# and the reason is printed.
booted_package() {
    ensure_packages debootstrap systemd-container dpkg-dev file
    (cd "$repo_root/tests/system" &&
        TARNWICK_BUILD_DIR="$repo_root/build/test" PYTHONDONTWRITEBYTECODE=1 \
            timeout 1800 python3 -m unittest -v test_booted_package)
}
timed "booted package" booted_package

# The optimised build behind onion services of a private Tor network on
# 127.0.0.1 (about two minutes); TARNWICK_ONION_BIN puts another server there.
timed "onion services on a private Tor network" python3 "$repo_root/tests/onion/run.py" \
    --binary "${TARNWICK_ONION_BIN:-$repo_root/build/test/tarnwick}"

# The clang++ build is the fuzzing build: every target carries the address
# and undefined-behaviour checks and the coverage feedback of libFuzzer.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
CTEST_ARGS="-E blackbox_test_browser" \
    timed "clang++ with address and undefined-behaviour sanitizers" build_and_test \
    "$repo_root/build/clang" -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON \
    -DTARNWICK_WERROR=ON

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
CTEST_ARGS="-E blackbox_test_browser" \
    timed "g++ with address and undefined-behaviour sanitizers" build_and_test \
    "$repo_root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
CTEST_ARGS="-R BlockingPool|RunBlocking|MemoryBudget|BudgetedListing|SpareStorage|WorkerBalance|AsioAdapter|Config|Connection\.|FileServing|blackbox -E blackbox_test_browser" \
    timed "thread sanitizer (g++)" build_and_test "$repo_root/build/tsan" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTARNWICK_WERROR=ON \
    -DTARNWICK_SANITIZE=thread

timed "fuzzing, ${FUZZ_SECONDS:-30} s for each target" bash "$repo_root/scripts/fuzz.sh" \
    --build "$repo_root/build/clang" --seconds "${FUZZ_SECONDS:-30}"

echo "== wall time of each stage"
printf '%s\n' "${stage_times[@]}"
