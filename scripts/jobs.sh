# Sourced by the scripts a user runs: each long step runs as a job of its own process group, so
# that a Ctrl-C (SIGINT) or a SIGTERM of the script stops the step and everything it started,
# prints one line and ends the script with status 130.
#
#   job_run CMD [ARG...]      runs CMD in its own process group and waits; its status
#   job_interrupted WHAT      (called by the trap) stops the job and ends the script
JOB_PGID=
JOB_NAME=${JOB_NAME:-${0##*/}}

job_run() {
    set -m
    "$@" &
    JOB_PGID=$!
    set +m
    local rc=0
    wait "$JOB_PGID" || rc=$?
    JOB_PGID=
    return "$rc"
}

# Stops the job's process group (its programs stop their boards and remove their run folders
# on SIGTERM) and waits up to 30 s for it to go.
job_stop() {
    [ -n "$JOB_PGID" ] || return 0
    kill -TERM -- "-$JOB_PGID" 2>/dev/null || return 0
    local i=0
    while kill -0 -- "-$JOB_PGID" 2>/dev/null && [ "$i" -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -KILL -- "-$JOB_PGID" 2>/dev/null || true
}

job_interrupted() {
    trap '' INT TERM HUP
    job_stop
    [ -n "${JOB_CLEANUP:-}" ] && eval "$JOB_CLEANUP"
    printf '%s: interrupted; what it started was stopped\n' "$JOB_NAME" >&2
    exit 130
}

trap job_interrupted INT TERM HUP

# The first steps of the scripts a user runs: the machine's set-up, then the build of both
# targets (its output in LOGS/build.log). Leaves LOGS made.
setup_and_build() {
    local logs=$1
    mkdir -p "$logs"
    job_run bash scripts/setup.sh
    echo "== build (output in $logs/build.log)"
    job_run bash scripts/build.sh --log "$logs/build.log" host32 armhf
}
