#!/bin/bash
# Second stage of the board: the first process of its PID namespace, inside the board's root.
# It checks that the isolation holds, then runs the command with the board's environment and
# ends with it; the end of this process ends every process of the board.
if [ ! -e /sandbox/.board ] || [ ! /tmp -ef /sandbox/state/tmp ] || [ -e /.oldroot ]; then
    echo "board: the board's root is not in place; nothing was run" >&2
    exit 125
fi

board_env=(
    PATH=/sandbox/tools:/sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    HOME=/root
    LANG=C
    TZ=UTC
    BOARD_STATE=/sandbox/state
    BOARD_TARGET="${BOARD_TARGET:?}"
    BOARD_CLOCK_OFFSET="${BOARD_CLOCK_OFFSET:-0}"
)
for name in BOARD_FREE_RAM ASAN_OPTIONS UBSAN_OPTIONS TERM; do
    if [ -n "${!name+x}" ]; then board_env+=("$name=${!name}"); fi
done

cd /
env -i "${board_env[@]}" "$@" &
command_pid=$!
# The first process of a PID namespace gets only the signals it handles; pass them on.
trap 'kill -TERM "$command_pid" 2>/dev/null' TERM INT HUP
while :; do
    wait "$command_pid"
    status=$?
    kill -0 "$command_pid" 2>/dev/null || break
done
exit "$status"
