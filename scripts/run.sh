#!/usr/bin/env bash
# Builds Tarnwick and serves the sample folder on http://127.0.0.1:8080/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# media-types: the table of content types for the setting standardHttp.
ensure_packages "${build_packages[@]}" media-types
build_into "$repo_root/build/release" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF
# The server reads config.json from its working directory.
cd "$repo_root/sample"
exec "$repo_root/build/release/tarnwick"
