#!/usr/bin/env bash
# iqtool on inputs and outputs it must refuse, one row each.
# Usage: iqtool_hostile.sh IQTOOL HOSTILE_ROWS_SH [FAILING_CALLS_LIB]
. "$2"
hostile_enter_namespace "$0" "$@"
iqtool=$1
preload=${3:-}
hostile_setup
"$iqtool" defaults "$work/good.txt" || { echo "FAILED: no default text"; exit 1; }
head -c 1000 "$work/good.txt" >"$work/truncated.txt"
printf 'IQ_TABLE_ID=1\0\r\n' >"$work/nul.txt"
head -c $((16 * 1024 * 1024 + 1)) /dev/zero | tr '\0' 'x' >"$work/huge.txt"

for cmd in check "diff $work/good.txt"; do
    set -- $cmd
    row "$1 fifo" 2 "iqtool: cannot read $work/fifo: not a regular file (a FIFO)" -- "$iqtool" "$@" "$work/fifo"
    [ -S "$work/sock" ] &&
        row "$1 socket" 2 "iqtool: cannot read $work/sock: not a regular file (a socket)" -- "$iqtool" "$@" "$work/sock"
    row "$1 dir" 2 "iqtool: cannot read $work/dir: not a regular file (a directory)" -- "$iqtool" "$@" "$work/dir"
    row "$1 device" 2 "iqtool: cannot read /dev/zero: not a regular file (a character device)" -- "$iqtool" "$@" /dev/zero
    row "$1 loop" 2 "iqtool: cannot read $work/loop-a: Too many levels of symbolic links" -- "$iqtool" "$@" "$work/loop-a"
    row "$1 missing" 2 "iqtool: cannot read $work/none: No such file or directory" -- "$iqtool" "$@" "$work/none"
    row "$1 NUL byte" 2 "iqtool: cannot read $work/nul.txt: not a text (NUL byte at offset 13)" -- "$iqtool" "$@" "$work/nul.txt"
    # A file whose length is not what it reads: the reader refuses it rather than guess.
    row "$1 changing" 2 "iqtool: cannot read /proc/self/status: changed while it was read (0 bytes expected" -- "$iqtool" "$@" /proc/self/status
    row "$1 oversized" 2 "iqtool: cannot read $work/huge.txt: too large (16777217 bytes, at most 16777216)" -- "$iqtool" "$@" "$work/huge.txt"
done
# No permission: as root only the dropped capability shows it.
# Only where nobody may run the tool from this tree (a clone under /root is out of reach).
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ] && ! "${nobody[@]}" "$iqtool" --help >/dev/null 2>&1; then
    echo "skipped 'check unreadable': iqtool cannot run as nobody here"
elif command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ]; then
    chmod 000 "$work/unreadable"
    row "check unreadable" 2 "iqtool: cannot read $work/unreadable: Permission denied" -- \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$iqtool" check "$work/unreadable"
fi
# Two texts that fail the same way are an error, not "0 items differ".
row "diff two FIFOs" 2 "iqtool: cannot read $work/fifo: not a regular file (a FIFO)" -- "$iqtool" diff "$work/fifo" "$work/fifo"
# A text cut short is a text: the item cut in its value is refused, those after the cut missing.
row "check truncated" 1 "" -- "$iqtool" check "$work/truncated.txt"
# Outputs: complete or absent.
row "defaults to a device" 2 "iqtool: cannot create /dev/full: not a regular file (a character device)" -- "$iqtool" defaults /dev/full
row "defaults to a directory" 2 "iqtool: cannot create $work/dir: not a regular file (a directory)" -- "$iqtool" defaults "$work/dir"
row "defaults to a FIFO" 2 "iqtool: cannot create $work/fifo: not a regular file (a FIFO)" -- "$iqtool" defaults "$work/fifo"
row "defaults on a full file system" 2 "iqtool: cannot write $work/full/iq.txt: No space left on device" -- "$iqtool" defaults "$work/full/iq.txt"
row "defaults over the size limit" 2 "iqtool: cannot write $work/limited.txt: File too large" -- \
    bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' limit "$iqtool" defaults "$work/limited.txt"
row "defaults to a full standard output" 2 "iqtool: cannot write the text to standard output: No space left on device" -- \
    bash -c 'exec "$@" >/dev/full' out "$iqtool" defaults
# A minimum above its maximum loads item by item; the check knows the pair.
sed 's/^AE_MIN_EXPOSURE=.*/AE_MIN_EXPOSURE=50000/' "$work/good.txt" >"$work/unordered.txt"
row "check a minimum above its maximum" 1 "" -- "$iqtool" check "$work/unordered.txt"
# A text replaced by a complete one keeps the old one until then.
cp "$work/good.txt" "$work/old.txt"
row "defaults over a file" 0 "" -- "$iqtool" defaults "$work/old.txt"
# A signal while the text is written: the temporary file is removed and iqtool ends by the
# signal. The preload holds the fsync before the rename, so that the signal comes while the
# file is pending.
if [ -n "$preload" ]; then
    mkdir "$work/cut"
    for sig in INT TERM HUP; do
        signal_row "$sig" "while the text is written" "$work/cut" ".iq.txt.*" -- \
            "$iqtool" defaults "$work/cut/iq.txt"
    done
    rmdir "$work/cut"
fi
hostile_done
