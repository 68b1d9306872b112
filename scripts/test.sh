#!/usr/bin/env bash
# Every test: builds the release preset and runs the C++ tests, the Python package's tests and the
# command's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}"
configure_and_build release
ctest --preset release -j "$(nproc)"
python=${KOV_PYTHON:-/usr/bin/python3}
pytest_dirs=()
[ -d python/tests ] && pytest_dirs+=(python/tests)
[ -d tests/cli ] && ls tests/cli/test_*.py >/dev/null 2>&1 && pytest_dirs+=(tests/cli)
if [ ${#pytest_dirs[@]} -gt 0 ]; then
    PYTHONPATH="$PWD/build/release/python" BROVATIL_BUILD_DIR="$PWD/build/release" \
        "$python" -m pytest -q "${pytest_dirs[@]}"
fi
