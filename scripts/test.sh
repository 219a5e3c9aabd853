#!/usr/bin/env bash
# Sets the machine up, builds both targets and runs every test of both; non-zero on any failure.
#
#   scripts/test.sh [-R REGEX]     (-R: only the tests whose name matches, in both targets)
#
# Tests run side by side, twice as many as the cores this run may use (nproc: taskset is
# honoured), since many of them mostly wait (the supervisor's intervals are a minute long), and
# at most one board VM per core. The build's output goes to build/logs/build.log, each target's
# test output to build/logs/test-TARGET.log; the end is one line per target and a verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
regex=()
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) sed -n '4,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -R) [ $# -ge 2 ] || { echo "test.sh: -R needs a REGEX" >&2; exit 2; }
        regex=(-R "$2" --no-tests=ignore); shift 2 ;;
    *) echo "test.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
. scripts/jobs.sh
start=$SECONDS
logs=build/logs
setup_and_build "$logs"

cores=$(nproc)
at_once=$((cores * 2))
summary=()
rc=0
for p in host32 armhf; do
    # One "vm" slot per core of this run, whatever the cores at configure time were: the file
    # that the test preset reads.
    slots=build/$p/resources.json
    printf '{"version": {"major": 1, "minor": 0},\n "local": [{"vm": [{"id": "cores", "slots": %d}]}]}\n' \
        "$cores" > "$slots"
    echo "== test $p ($at_once at once, one board VM per core of $cores; output in $logs/test-$p.log)"
    t0=$SECONDS
    set +e
    job_run bash -c 'ctest --preset "$1" --parallel "$2" "${@:4}" 2>&1 |
                     tee "$3"; exit "${PIPESTATUS[0]}"' _ "$p" "$at_once" "$logs/test-$p.log" \
        "${regex[@]}"
    status=$?
    set -e
    counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' \
        "$logs/test-$p.log" | tail -n 1)
    [ "$status" = 0 ] || rc=1
    if [ -n "$counts" ]; then
        read -r failed total <<<"$counts"
        counts="$((total - failed)) of $total tests passed, $failed failed"
    fi
    summary+=("$(printf '%-7s %-7s %s, %d min %d s' "$p" "$([ "$status" = 0 ] && echo passed || echo FAILED)" \
        "${counts:-no test matched}" "$(((SECONDS - t0) / 60))" "$(((SECONDS - t0) % 60))")")
done
echo "== summary"
printf '    %s\n' "${summary[@]}"
printf '    %s in %d min %d s\n' "$([ "$rc" = 0 ] && echo "all passed" || echo "FAILED")" \
    "$(((SECONDS - start) / 60))" "$(((SECONDS - start) % 60))"
exit $rc
