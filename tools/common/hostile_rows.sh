# Rows of hostile inputs for a host tool, sourced by each tool's test script.
#
#   hostile_setup               make $work with the usual hostile files (see below); in a private
#                               mount namespace, $work/full is a file system that is already full
#   row NAME RC FIRST -- CMD... run CMD (at most 10 s: a hang fails the row, not a timed check);
#                               it must exit RC, the first line of its standard error must start
#                               with FIRST, and no file may be left behind in $work; with
#                               NEVER_SAYS=TEXT set for the call, its standard output must not
#                               hold TEXT (a "done" said for what was not done)
#   signal_row SIG WHAT DIR GLOB -- CMD...
#                               run CMD in the background with the preload $preload holding its
#                               fsync; once DIR holds a file matching GLOB, send SIG: CMD must end
#                               by that signal and leave DIR empty
#   hostile_done                print the verdict and exit with it
#
# The test re-runs itself in a mount namespace of its own (testsupport/private_dev.sh): the small
# full tmpfs is mounted there alone, and /dev and /tmp are tmpfs of that namespace with nodes of
# their own, so a row that hands the tool /dev/full or /dev/zero hands it the namespace's copy. A
# tool that no longer refused devices would replace that copy, never the machine's node.
set -uo pipefail
hostile_fail=0
hostile_rows=0
hostile_private_dev=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../testsupport" && pwd)/private_dev.sh

hostile_enter_namespace() { # hostile_enter_namespace "$0" "$@"
    # An ordinary user cannot replace the machine's nodes; private_dev.sh leaves such a run as it is.
    if [ "$(id -u)" -eq 0 ] && [ "${CAMDEV_PRIVATE_DEV:-}" != "$(readlink /proc/self/ns/mnt)" ]; then
        exec "$hostile_private_dev" bash "$@"
    fi
}

hostile_setup() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/hostile.XXXXXX")
    trap 'umount "$work/full" 2>/dev/null; rm -rf "$work"' EXIT
    mkfifo "$work/fifo"
    # A socket stays in the folder once bound, after its process is gone.
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/sock" \
        2>/dev/null || echo "no socket made: its rows are skipped"
    mkdir "$work/dir"
    ln -s loop-b "$work/loop-a"
    ln -s loop-a "$work/loop-b"
    printf 'text\n' >"$work/unreadable"
    mkdir "$work/full"
    mount -t tmpfs -o size=16k tmpfs "$work/full"
    head -c 16384 /dev/zero >"$work/full/filler" 2>/dev/null
    sync
}

hostile_listing() { (cd "$work" && find . -path ./full/filler -prune -o -print | LC_ALL=C sort); }

signal_row() { # signal_row SIG WHAT DIR GLOB -- CMD...
    local sig=$1 what=$2 dir=$3 glob=$4 pid pending left rc
    shift 5
    hostile_rows=$((hostile_rows + 1))
    env LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 \
        FSYNC_WAITS=1 "$@" >/dev/null 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 100); do
        compgen -G "$dir/$glob" >/dev/null && break
        sleep 0.1
    done
    pending=$(ls -A "$dir" | tr '\n' ' ')
    kill -s "$sig" "$pid"
    # One that lets the signal pass (an ignored SIGINT of a background job, no handler) is
    # ended after 10 s and fails the row.
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -s KILL "$pid" 2>/dev/null
    wait "$pid"
    rc=$?
    left=$(ls -A "$dir" | tr '\n' ' ')
    if [ -z "$pending" ]; then
        echo "FAILED SIG$sig $what: no pending file to interrupt"
        hostile_fail=1
    elif [ "$rc" -ne $((128 + $(kill -l "$sig"))) ] || [ -n "$left" ]; then
        echo "FAILED SIG$sig $what: exit $rc, left [$left] of [$pending]"
        hostile_fail=1
    fi
    find "$dir" -mindepth 1 -delete
}

row() { # row NAME RC FIRST -- CMD...
    local name=$1 want_rc=$2 want_first=$3
    shift 4
    local before after rc first said=
    hostile_rows=$((hostile_rows + 1))
    before=$(hostile_listing)
    timeout 10 "$@" >"$work/.out" 2>"$work/.err" </dev/null
    rc=$?
    first=$(head -n 1 "$work/.err")
    if [ -n "${NEVER_SAYS:-}" ] && grep -qF -- "$NEVER_SAYS" "$work/.out"; then
        said=$NEVER_SAYS
    fi
    rm -f "$work/.out" "$work/.err"
    after=$(hostile_listing)
    if [ "$rc" -eq 124 ]; then
        echo "FAILED $name: no answer within 10 s"
        hostile_fail=1
    elif [ "$rc" -ne "$want_rc" ]; then
        echo "FAILED $name: exit $rc, wanted $want_rc ($first)"
        hostile_fail=1
    elif [ "${first#"$want_first"}" = "$first" ] && [ -n "$want_first" ]; then
        echo "FAILED $name: first line [$first], wanted it to start with [$want_first]"
        hostile_fail=1
    elif [ -n "$said" ]; then
        echo "FAILED $name: said [$said] on standard output"
        hostile_fail=1
    elif [ "$before" != "$after" ]; then
        echo "FAILED $name: files changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | tr '\n' ' ')"
        hostile_fail=1
    fi
}

hostile_done() {
    [ "$hostile_fail" -eq 0 ] && echo "$hostile_rows hostile-input rows: OK"
    exit "$hostile_fail"
}
