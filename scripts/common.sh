# Shared by the set-up scripts: installs the Debian packages that are missing
# and builds the project.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs each named Debian package that is not installed yet.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    # Packages installed for building and testing start no service: tor's
    # own service would otherwise reach for the public Tor network. Debian's
    # maintainer scripts ask policy-rc.d(8) first; one that the machine
    # already has is left as it is.
    local policy=/usr/sbin/policy-rc.d placed=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod 755 "$policy"
        placed=1
    fi
    # Another apt (an unattended upgrade) may hold the lock for a while.
    local status=0
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install \
            -y -qq --no-install-recommends "${missing[@]}" || status=$?
    if [ -n "$placed" ]; then $sudo rm -f "$policy"; fi
    return $status
}

build_packages=(g++ cmake ninja-build libasio-dev rapidjson-dev)
# The Windows build: the MinGW-w64 cross compiler with posix threads,
# GoogleTest's sources, and wine to run the tests.
windows_packages=(g++-mingw-w64-x86-64-posix cmake ninja-build libasio-dev rapidjson-dev googletest
    wine64)

# Configures and builds into build directory $1 with extra CMake arguments.
build_into() {
    local dir=$1
    shift
    cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}
