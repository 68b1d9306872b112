#!/usr/bin/env bash
# The benchmarks: builds the release preset, runs brovatil_bench (about three minutes; arguments are
# passed on, e.g. --kov_full or --benchmark_filter=RE), the Python small-call timing, the speed-up
# on every core (brovatil_parallel_bench) and on a LocalCluster of Dask processes (dask_bench.py),
# about three minutes more, and the word-length sweep's points per second, on one core and on all.
# The tables are also written to build/release/bench-*.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}"
configure_and_build release brovatil_bench brovatil_parallel_bench brovatil_python
build=build/release
"$build/bin/brovatil_bench" --kov_markdown="$build/bench-summary.md" "$@"
"$build/bin/brovatil_parallel_bench" --markdown="$build/bench-parallel.md"
PYTHONPATH="$PWD/$build/python" "${KOV_PYTHON:-/usr/bin/python3}" bench/python_call.py
PYTHONPATH="$PWD/$build/python" "${KOV_PYTHON:-/usr/bin/python3}" bench/dask_bench.py --markdown="$build/bench-dask.md"
PYTHONPATH="$PWD/$build/python" "${KOV_PYTHON:-/usr/bin/python3}" bench/sweep_points.py
