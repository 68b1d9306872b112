#!/usr/bin/env bash
# The main job: builds brovatil and runs its demo, which ends by writing an HTML report (by default
# build/main/brovatil-demo.html; --report FILE.html chooses another). Extra arguments go to
# `brovatil demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${build_packages[@]}" "${python_packages[@]}"
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_PYTHON=ON >/dev/null
cmake --build build/main
# The report's place: the caller's --report, else one in the build tree.
report=""
previous=""
for argument in "$@"; do
    case "$argument" in
        --report=*) report="${argument#--report=}" ;;
        *) [ "$previous" = "--report" ] && report="$argument" ;;
    esac
    previous="$argument"
done
if [ -z "$report" ]; then
    report="$PWD/build/main/brovatil-demo.html"
    set -- --report "$report" "$@"
fi
build/main/bin/brovatil demo "$@"
echo
echo "The demo's report: $report (open it in a browser)"
