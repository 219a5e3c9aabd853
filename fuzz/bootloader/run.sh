#!/usr/bin/env bash
# The board VM boot loader's image check (board/vm/firmware.py parse) under random and mutated
# images, seeded by images made with mkimage (header_fuzz.py); the seed is printed.
#
#   fuzz/bootloader/run.sh [SECONDS]          (default 120; or FUZZ_SECONDS)
#   fuzz/bootloader/run.sh --count N [--seed S]
#   FUZZ_RUNS=N      N cases instead of a time (the test suite's smoke run; 20000 take well
#                    under a second)
#   FUZZ_OUT=DIR     findings in DIR/fuzz-bootloader (default build/)
#
# Pure Python and the standard library: no build. Ends with "bootloader: executions N, crashes
# C, reports R, exit S, corpus K inputs"; status 0 no finding, 1 findings, 77 mkimage missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
args=(--out "${FUZZ_OUT:-$root/build}/fuzz-bootloader")
if [ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    args+=(--seconds "$1"); shift
elif [ -n "${FUZZ_RUNS:-}" ]; then
    args+=(--count "$FUZZ_RUNS")
elif [ $# = 0 ]; then
    args+=(--seconds "${FUZZ_SECONDS:-120}")
fi
exec /usr/bin/python3 "$root/fuzz/bootloader/header_fuzz.py" "${args[@]}" "$@"
