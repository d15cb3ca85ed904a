#!/usr/bin/env bash
# Builds the benchmark binary in the given build directory (default: build)
# and runs every benchmark once with a tiny time budget. The values are
# checked against native code; the times are not judged.
set -euo pipefail
build=$(realpath -m "${1:-build}")
cd "$(dirname "$0")/.."
cmake -S . -B "$build" -DQUORLIN_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target quorlin_bench -j "$(nproc)"
"$build/bench/quorlin_bench" --smoke
