#!/usr/bin/env bash
# Every test: builds the release preset and runs, through ctest, the C++ tests (GoogleTest) and the
# pytest suites of the Python package and of the command.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}"
configure_and_build release
ctest --preset release -j "$(nproc)"
