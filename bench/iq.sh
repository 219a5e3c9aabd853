#!/usr/bin/env bash
# Benchmark of the IQ text (not a test): in one invocation, on the full default text, the parse
# against one read-and-tokenise pass over the same bytes, and the dump against one fwrite of the
# same bytes into the same open stream (a file, then memory), with the text's size, the best
# and median of each and their ratios.
#
#   bench/iq.sh [ROUNDS]      (default 200)
#
# Builds an unsanitized host32 tree of its own in build/bench-iq/.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check count "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench-iq
rounds=${1:-200}

mkdir -p "$out/work"
echo "== build (host32, no sanitizers: $out/host32)"
cmake --preset host32 -B "$out/host32" -DCAMDEV_SANITIZE=OFF >"$out/configure.log" 2>&1 \
    || { tail -20 "$out/configure.log"; exit 1; }
cmake --build "$out/host32" --target iq_bench >"$out/build.log" 2>&1 \
    || { tail -20 "$out/build.log"; exit 1; }
echo "== results"
"$out/host32/bin/iq_bench" "$out/work" "$rounds"
rm -rf "$out/work"
