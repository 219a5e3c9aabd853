#!/usr/bin/env bash
# Runs every fuzz script in turn (a campaign) and ends with the executions of each target and
# their sum. Takes the same settings as each script (fuzz/lib.sh); the first argument, or
# FUZZ_SECONDS, is the time per target.
#
#   FUZZ_JOBS=3 fuzz/all.sh 90
set -uo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
log=${FUZZ_OUT:-$dir/../build}/fuzz-all.log
mkdir -p "$(dirname "$log")"
: >"$log"
status=0
seconds=${1:-${FUZZ_SECONDS:-120}}
for script in "$dir"/*/run.sh; do
    if grep -q 'lib\.sh' "$script"; then
        "$script" "$@" 2>&1 | tee -a "$log" | grep -E '^[a-z_]+: executions' || status=1
        [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        continue
    fi
    # The boot loader's Python target counts cases, about 20,000 a second; it ends with the
    # others' line, which the log must hold once for the sum below.
    "$script" --count $((seconds * 20000)) 2>&1 | tee -a "$log" | grep -E '^[a-z_]+: executions'
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
awk '/^[a-z_]+: executions/ { n += $3; c += $5; r += $7 }
     END { printf "all targets: executions %d, crashes %d, reports %d\n", n, c, r }' \
    FS='[ ,]+' "$log"
exit $status
