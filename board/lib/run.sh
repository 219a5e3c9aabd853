#!/bin/bash
# Second stage of the board: the first process of its PID namespace, inside the board's root.
# It checks that the isolation holds, starts the mount helper, then runs the command with the
# board's environment and ends with it; the end of this process ends every process of the board.
#
# The command keeps one capability, CAP_SYS_NICE, for the supervisor's real-time threads. The
# board's mount and umount stand-ins need the right to mount, which nothing else on the board
# gets: they hand their arguments to the helper (helper.sh), the only process that keeps
# CAP_SYS_ADMIN (and nothing else), and which runs nothing but those two stand-ins.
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
for name in BOARD_RAM BOARD_FREE_RAM ASAN_OPTIONS UBSAN_OPTIONS TERM; do
    if [ -n "${!name+x}" ]; then board_env+=("$name=${!name}"); fi
done

cd /
setpriv --bounding-set -all,+sys_admin --inh-caps -all -- \
    env -i "${board_env[@]}" /bin/bash /sandbox/board/lib/helper.sh </dev/null &
# Not the command's child, and with a capability it lacks: the command can neither trace it nor
# read its memory.
setpriv --bounding-set -all,+sys_nice --inh-caps -all --no-new-privs -- \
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
