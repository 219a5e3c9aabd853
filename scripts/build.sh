#!/usr/bin/env bash
# Configures and builds the given presets (default: both) and stages their device trees.
#
#   scripts/build.sh [--log FILE] [PRESET...]     (presets: host32, armhf; host32 first)
#
# With --log, each step is one line here and its output goes to FILE, shown (its last lines) only
# when the step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
log=
presets=()
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) sed -n '4,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --log) [ $# -ge 2 ] || { echo "build.sh: --log needs a FILE" >&2; exit 2; }; log=$2; shift 2 ;;
    host32|armhf) presets+=("$1"); shift ;;
    *) echo "build.sh: unknown preset or option '$1' (presets: host32, armhf; see --help)" >&2
       exit 2 ;;
    esac
done
[ "${#presets[@]}" -gt 0 ] || presets=(host32 armhf)
for tool in cmake ninja; do
    command -v "$tool" >/dev/null || { echo "build.sh: $tool is missing: run scripts/setup.sh" >&2; exit 2; }
done
jobs=${BUILD_JOBS:-$(nproc)}  # BUILD_JOBS: fewer jobs on a shared machine

step() { # WHAT quiet|loud CMD...: one line, the output to the log
    local what=$1 loud=$2 start=$SECONDS
    shift 2
    if [ -z "$log" ]; then
        if [ "$loud" = loud ]; then "$@"; else "$@" >/dev/null; fi
        return
    fi
    printf '    %-38s' "$what"
    if "$@" >>"$log" 2>&1; then
        printf 'done (%d s)\n' "$((SECONDS - start))"
    else
        printf 'FAILED; the last lines of %s:\n' "$log"
        tail -n 30 "$log" | sed 's/^/        /'
        exit 1
    fi
}

[ -z "$log" ] || { mkdir -p "$(dirname "$log")"; : > "$log"; }
for p in "${presets[@]}"; do
    [ -n "$log" ] || echo "== build $p"
    step "configure $p" quiet cmake --preset "$p"
    step "build $p ($jobs jobs)" loud cmake --build --preset "$p" --parallel "$jobs"
    step "stage $p in build/$p/rootfs" quiet cmake --install "build/$p"
done
