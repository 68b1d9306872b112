#!/usr/bin/env bash
# The benchmarks: builds the release preset, runs brovatil_bench (about three minutes; arguments are
# passed on, e.g. --kov_full or --benchmark_filter=RE) and the Python small-call timing. The summary
# tables are also written to build/release/bench-summary.md. Then the word-length sweep's points per
# second, on one core and on all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}"
configure_and_build release brovatil_bench brovatil_python
build=build/release
"$build/bin/brovatil_bench" --kov_markdown="$build/bench-summary.md" "$@"
PYTHONPATH="$PWD/$build/python" "${KOV_PYTHON:-/usr/bin/python3}" bench/python_call.py
PYTHONPATH="$PWD/$build/python" "${KOV_PYTHON:-/usr/bin/python3}" bench/sweep_points.py
