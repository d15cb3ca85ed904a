#!/usr/bin/env bash
# Smoke run of the fuzz targets: configures a clang++ build with the fuzzers,
# builds them and runs each on a copy of its seed corpus for a bounded time.
# Fails when a build fails or a run reports a crash, a leak, undefined
# behaviour, a timeout or a failed check.
#
#   fuzz/smoke.sh [seconds per target, default 60]
#
# The build goes to $QUORLIN_FUZZ_BUILD_DIR (default: build-fuzz in the source
# tree); the corpus copies, logs and any crash files go to its smoke/ directory.
set -euo pipefail

seconds=${1:-60}
case $seconds in
'' | *[!0-9]* | 0)
    echo "usage: $0 [seconds per target]" >&2
    exit 2
    ;;
esac

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORLIN_FUZZ_BUILD_DIR:-$source_dir/build-fuzz}
generator=()
if command -v ninja > /dev/null; then
    generator=(-G Ninja)
fi

cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER="${QUORLIN_FUZZ_CXX:-clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORLIN_BUILD_FUZZERS=ON \
    -DQUORLIN_BUILD_TESTS=OFF \
    -DQUORLIN_BUILD_EXAMPLES=OFF \
    -DQUORLIN_BUILD_BENCHMARKS=OFF \
    -DQUORLIN_INSTALL=OFF \
    -DQUORLIN_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir" --target fuzzers

targets=(library expression module console)
smoke_dir=$build_dir/smoke
rm -rf "$smoke_dir"

# The targets run side by side; each gets its own corpus copy, log and
# directory for crash files.
pids=()
# An interrupted smoke run stops the fuzzers it started.
trap 'kill "${pids[@]}" 2> /dev/null; exit 130' INT TERM
for target in "${targets[@]}"; do
    work=$smoke_dir/$target
    mkdir -p "$work/corpus" "$work/artifacts"
    cp "$source_dir/fuzz/corpus/$target/"* "$work/corpus/"
    UBSAN_OPTIONS=print_stacktrace=1 \
        "$build_dir/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -dict="$source_dir/fuzz/quorlin.dict" \
        -artifact_prefix="$work/artifacts/" \
        "$work/corpus" > "$work/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    work=$smoke_dir/$target
    status=0
    wait "${pids[$i]}" || status=$?
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true)
    if [ "$status" -ne 0 ] ||
        grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|check failed:' "$work/log" ||
        [ -n "$(ls -A "$work/artifacts")" ]; then
        echo "fuzz_$target: FAILED (exit status $status); log: $work/log" >&2
        grep -E -B 5 -A 30 'ERROR:|runtime error:|check failed:' "$work/log" | head -n 60 >&2 || true
        ls -l "$work/artifacts" >&2
        failed=1
    else
        echo "fuzz_$target: ok, ${seconds} s: ${summary:-no summary}"
    fi
done
exit "$failed"
