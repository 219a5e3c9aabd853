#!/usr/bin/env bash
# Benchmark of the supervisor's watchdog feeding (not a test): the largest gap between two
# keep-alives of "startup" on the sandboxed board while 4 x nproc busy processes of ordinary
# priority run on the board, next to the same figure on an idle board, in one invocation.
#
#   bench/watchdog.sh [SECONDS]      (default 30 per run; targets host32 and armhf)
#
# Builds its own trees without sanitizers in build/bench-board/. As root the supervisor's
# threads get the real SCHED_RR; as an ordinary user the board grants the policy by running
# them under the default one, and the figure shows what that costs.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check count "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench-board
seconds=${1:-30}
busy=$((4 * $(nproc)))

mkdir -p "$out"
for target in host32 armhf; do
    echo "== build $target (no sanitizers: $out/$target)"
    cmake --preset "$target" -B "$out/$target" -DCAMDEV_SANITIZE=OFF >"$out/configure-$target.log" 2>&1 \
        || { tail -20 "$out/configure-$target.log"; exit 1; }
    cmake --build "$out/$target" --target startup boardshim >"$out/build-$target.log" 2>&1 \
        || { tail -20 "$out/build-$target.log"; exit 1; }
done

# Largest gap between keep-alives of a watchdog.log, from the first keep-alive on.
largest_gap() {
    python3 - "$1" <<'EOF'
import sys
times = [float(l.split()[0]) for l in open(sys.argv[1]) if l.split()[1:2] == ["keepalive"]]
gaps = [b - a for a, b in zip(times, times[1:])]
print("%.3f %d" % (max(gaps) if gaps else float("nan"), len(times)))
EOF
}

run_board() { # TARGET STATE LOAD
    local load=$3 script
    if [ "$load" -gt 0 ]; then
        script="i=0; while [ \$i -lt $load ]; do sh -c 'while :; do :; done' & i=\$((i + 1)); done;"
    else
        script=
    fi
    script+=" startup > /dev/null & sleep $seconds; exit 0"
    rm -rf "$2"
    "$root/board/sandbox" --state "$2" --target "$1" --build "$out/$1" \
        --timeout $((seconds + 30)) -- sh -c "$script" >/dev/null
}

mode="root: SCHED_RR for real"
[ "$(id -u)" -eq 0 ] || mode="ordinary user: SCHED_RR granted as the default policy"
echo "== largest gap between keep-alives, $seconds s per run ($mode)"
printf '%-8s %-34s %12s %12s\n' target board "largest gap" keep-alives
for target in host32 armhf; do
    run_board "$target" "$out/state-idle" 0
    read -r idle idle_n < <(largest_gap "$out/state-idle/watchdog.log")
    run_board "$target" "$out/state-busy" "$busy"
    read -r loaded loaded_n < <(largest_gap "$out/state-busy/watchdog.log")
    printf '%-8s %-34s %10s s %12s\n' "$target" "idle" "$idle" "$idle_n"
    printf '%-8s %-34s %10s s %12s\n' "$target" "$busy busy processes (4 x nproc)" "$loaded" "$loaded_n"
    python3 -c "import sys; print('%-8s ratio busy / idle: %.3f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" \
        "$target" "$loaded" "$idle"
done
rm -rf "$out/state-idle" "$out/state-busy"
