#!/usr/bin/env bash
# Runs a command beside a CPU hog: busy loops, twice as many as the cores this run may use
# (nproc, which honours taskset), at the ordinary priority, for the length of the command. The
# hog is bounded in time and is always stopped when the command ends or the script is
# interrupted. Prints the command's time and the hog's size; the command's status is the status.
#
#   bench/cpu_hog.sh [--per-core N] [--limit SECONDS] -- COMMAND [ARG...]
#
#   bench/cpu_hog.sh -- scripts/test.sh
#   taskset -c 0-3 bench/cpu_hog.sh -- scripts/test.sh      (4 cores, 8 busy loops on them)
set -euo pipefail
per_core=2
limit=3600
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --per-core) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "cpu_hog.sh: --per-core needs a count" >&2; exit 2; }
                per_core=$2; shift 2 ;;
    --limit) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "cpu_hog.sh: --limit needs seconds" >&2; exit 2; }
             limit=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "cpu_hog.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "cpu_hog.sh: a COMMAND is needed after --" >&2; exit 2; }
command -v "$1" >/dev/null || [ -x "$1" ] || { echo "cpu_hog.sh: no command '$1'" >&2; exit 2; }

cores=$(nproc)
count=$((cores * per_core))
hogs=()
stop_hogs() {
    # A stopped loop's status (143) is no failure of the run: this never fails.
    if [ "${#hogs[@]}" -gt 0 ]; then
        kill "${hogs[@]}" 2>/dev/null || true
        wait "${hogs[@]}" 2>/dev/null || true
    fi
    hogs=()
    return 0
}
cmd=
interrupted() {
    trap '' INT TERM HUP
    # The command runs in the background, where a Ctrl-C does not reach it: pass it on.
    if [ -n "$cmd" ]; then kill -TERM "$cmd" 2>/dev/null; wait "$cmd" 2>/dev/null; fi
    stop_hogs
    echo "cpu_hog.sh: interrupted; the command and the hog were stopped" >&2
    exit 130
}
trap stop_hogs EXIT
trap interrupted INT TERM HUP
for _ in $(seq "$count"); do
    timeout "$limit" bash -c 'while :; do :; done' &
    hogs+=($!)
done
echo "cpu_hog: $count busy loops on $cores cores (at most $limit s) beside: $*"
start=$(date +%s)
set +e
"$@" &
cmd=$!
wait "$cmd"
rc=$?
cmd=
set -e
stop_hogs
echo "cpu_hog: the command took $(( $(date +%s) - start )) s beside the hog; status $rc"
exit "$rc"
