# Sourced by every stand-in of the board's shell tools (board/tools/*).
# A stand-in first records its call in the journal, one line: its name and its arguments as it
# received them, separated by single spaces; then it acts as the board's tool would, on the
# state folder only. Outside the board sandbox it refuses to do anything.

BOARD_STATE_DIR=/sandbox/state
BOARD_REAL=/sandbox/real

board_tool() { # NAME [ARG...]
    local name=$1
    shift
    if [ ! -e /sandbox/.board ] || [ ! /tmp -ef "$BOARD_STATE_DIR/tmp" ]; then
        printf '%s: this is a stand-in of the board'"'"'s tool; it runs only inside board/sandbox\n' \
            "$name" >&2
        exit 126
    fi
    if [ -z "${BOARD_NOJOURNAL:-}" ]; then
        local IFS=' '
        if [ $# -gt 0 ]; then
            printf '%s %s\n' "$name" "$*" >> "$BOARD_STATE_DIR/journal"
        else
            printf '%s\n' "$name" >> "$BOARD_STATE_DIR/journal"
        fi
    fi
    unset BOARD_NOJOURNAL
}

# Runs the rest of a stand-in that mounts or unmounts (NAME) in the board's mount helper when this
# process may not mount itself (the board's programs may not); returns when it may.
board_privileged() { # NAME [ARG...]
    local name=$1 caps
    shift
    caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
    if (( (16#${caps:-0} >> 21) & 1 )); then # CAP_SYS_ADMIN
        return 0
    fi
    local run=/sandbox/run id="$$.$RANDOM" status=
    printf '%s\0' "$@" > "$run/$id.args"
    mkfifo -m 0600 "$run/$id.done"
    printf '%s %s\n' "$name" "$id" > "$run/requests"
    read -r status < "$run/$id.done"
    cat "$run/$id.out" 2>/dev/null
    cat "$run/$id.err" >&2 2>/dev/null
    "$BOARD_REAL/rm" -f "$run/$id.args" "$run/$id.done" "$run/$id.out" "$run/$id.err"
    exit "${status:-1}"
}

# The board goes down: the launcher sees the reason file, ends every process and says so.
# Like the real tool, this never returns.
board_reset() { # HOW
    if [ ! -e "$BOARD_STATE_DIR/reset" ]; then
        printf '%s\n' "$1" > "$BOARD_STATE_DIR/reset.$$"
        mv -f "$BOARD_STATE_DIR/reset.$$" "$BOARD_STATE_DIR/reset"
    fi
    while :; do sleep 1; done
}

# The arguments of process PID as the board shows them, in the array PROC_ARGV. A device program
# of the armhf build runs as "qemu-arm [OPTION...] PROGRAM ARG...": the board sees PROGRAM ARG...,
# named by qemu's -0 option when it was given.
board_proc_argv() { # PID
    PROC_ARGV=()
    mapfile -d '' -t PROC_ARGV 2>/dev/null < "/proc/$1/cmdline" || return 1
    [ "${#PROC_ARGV[@]}" -gt 0 ] || return 0
    [ "${PROC_ARGV[0]##*/}" = qemu-arm ] || return 0
    local i=1 argv0=
    while [ "$i" -lt "${#PROC_ARGV[@]}" ]; do
        case ${PROC_ARGV[$i]} in
        -0) argv0=${PROC_ARGV[$((i + 1))]}; i=$((i + 2)) ;;
        -E | -U | -L | -cpu | -s | -R | -B | -d | -D | -p | -seed | -trace | -plugin | -r)
            i=$((i + 2)) ;;
        -*) i=$((i + 1)) ;;
        *) break ;;
        esac
    done
    PROC_ARGV=("${PROC_ARGV[@]:$i}")
    if [ -n "$argv0" ] && [ "${#PROC_ARGV[@]}" -gt 0 ]; then PROC_ARGV[0]=$argv0; fi
}

# The name killall matches: the program's name (qemu-run programs by their guest program).
board_proc_name() { # PID -> PROC_NAME (and PROC_COMM)
    PROC_COMM=
    PROC_NAME=
    read -r PROC_COMM 2>/dev/null < "/proc/$1/comm" || return 1
    board_proc_argv "$1" || true
    if [ "$PROC_COMM" = qemu-arm ] && [ "${#PROC_ARGV[@]}" -gt 0 ]; then
        PROC_NAME=${PROC_ARGV[0]##*/}
    else
        PROC_NAME=$PROC_COMM
    fi
}
