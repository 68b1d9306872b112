#!/usr/bin/env bash
# The main job: builds brovatil and runs its demo. Extra arguments go to `brovatil demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${build_packages[@]}"
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_PYTHON=OFF >/dev/null
cmake --build build/main
exec build/main/bin/brovatil demo "$@"
