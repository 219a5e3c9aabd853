#!/bin/bash
# The board's mount helper: the one process of the board that may mount. The mount and umount
# stand-ins, which run without that right, write their arguments to /sandbox/run/ID.args
# (NUL-separated) and "NAME ID" to the request pipe; the helper runs that stand-in with those
# arguments, its output to ID.out and ID.err, and writes its exit status to the pipe ID.done.
# What the stand-ins accept (the USB disk on a board mount point, the board's own mounts) is all
# that this makes possible.
RUN=/sandbox/run
exec 3<>"$RUN/requests"
while read -r -u 3 name id; do
    case $name in
    mount | umount) ;;
    *) continue ;;
    esac
    [[ $id =~ ^[0-9]+\.[0-9]+$ ]] && [ -p "$RUN/$id.done" ] || continue
    args=()
    mapfile -d '' -t args < "$RUN/$id.args" 2>/dev/null
    BOARD_NOJOURNAL=1 /bin/bash "/sandbox/board/tools/$name" "${args[@]}" \
        > "$RUN/$id.out" 2> "$RUN/$id.err" < /dev/null
    status=$?
    # A caller that went away must not stop the helper.
    timeout 5 /bin/bash -c 'echo "$1" > "$2"' - "$status" "$RUN/$id.done" || true
done
