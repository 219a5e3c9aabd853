#!/usr/bin/env bash
# Benchmark of libquorel's wrappers, printed, not asserted: one wrapper call (slot check, the
# handle's lock, the driver call) against a direct call of the same driver slot, on one thread
# and on four threads sharing one handle, in one run; ns per call and the ratio.
# Usage: bench/camsensor.sh [BUILD_DIR] [CALLS]
# Without BUILD_DIR it builds host32 without sanitizers in its own folder, since the sanitizers
# of the host32 test build would swamp the figures.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check folder "$@"
cd "$(dirname "$0")/.."
build=${1:-}
calls=${2:-2000000}
if [ -z "$build" ]; then
    build=${TMPDIR:-/tmp}/camdev-bench-camsensor/host32
    cmake --preset host32 -B "$build" -DCAMDEV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target camsensor_bench >/dev/null
fi
bench=$build/bin/camsensor_bench
[ -x "$bench" ] || { echo "bench: no camsensor_bench in $build/bin" >&2; exit 1; }
echo "libquorel wrapper against direct driver call, $calls calls per thread ($(nproc) cores)"
"$bench" "$calls" 2>/dev/null
