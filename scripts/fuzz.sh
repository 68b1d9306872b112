#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time on a copy of its seed corpus
# (the committed corpus never grows here). Fails when any target reports a finding; the input that
# caused it is left in build/fuzz/findings/<target>/ for a reproducer.
#
#   scripts/fuzz.sh [TARGET...]        targets: entry_point quantizer_format npy_reader csv_reader codes_reader
#   KOV_FUZZ_SECONDS=60                time per target
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ensure_packages "${build_packages[@]}" clang clang-14 libclang-rt-14-dev
configure_and_build fuzz

seconds=${KOV_FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(entry_point quantizer_format npy_reader csv_reader codes_reader)
bin=build/fuzz/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/brovatil-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

dictionary_of() {
    case "$1" in
        quantizer_format) echo fuzz/quantizer_format.dict ;;
        npy_reader|csv_reader) echo fuzz/array_io.dict ;;
        codes_reader) echo fuzz/codes.dict ;;
    esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for target in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$target" ]; then
        echo "fuzz: no target fuzz_$target in $bin" >&2
        exit 1
    fi
    mkdir -p "$work/$target" "build/fuzz/findings/$target"
    cp fuzz/corpus/"$target"/* "$work/$target/"
    options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192
             -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$target/")
    dictionary=$(dictionary_of "$target")
    [ -n "$dictionary" ] && options+=(-dict="$dictionary")
    echo "fuzz: $target for ${seconds}s"
    "$bin/fuzz_$target" "${options[@]}" "$work/$target" >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz: $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs, no finding"
    else
        failed=1
        echo "fuzz: $target FAILED; log follows, inputs in build/fuzz/findings/$target/" >&2
        tail -n 60 "$work/$target.log" >&2
    fi
done
exit $failed
