#!/usr/bin/env bash
# The C++ tests in the asan build, and under valgrind memcheck every C++ suite but the stress tests
# (whose memory bounds measure the process itself, which valgrind changes). Valgrind runs one thread at
# a time; fair scheduling keeps a thread that waits for the lock (a test's stop request) from being
# starved by a thread that computes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${test_packages[@]}"
configure_and_build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$(nproc)"
configure_and_build release
for suite in runtime_tests plugin_tests property_tests cli_tests; do
    echo "valgrind memcheck: $suite"
    valgrind --quiet --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        build/release/bin/$suite --gtest_brief=1
done
