#!/usr/bin/env bash
# ispsim on inputs and outputs it must refuse, one row each.
# Usage: ispsim_hostile.sh ISPSIM PLUGIN_DIR HOSTILE_ROWS_SH [SC2335_MODEL [SC2335_PLUGIN
#        [FAILING_CALLS_LIB]]]
# (ISPSIM_EMULATOR runs it; the model's rows need its library, the whole sessions its plug-in,
# the interrupted ones the preload of tools/common/test)
. "$3"
hostile_enter_namespace "$0" "$@"
ispsim=$1
plugins=$2
model=${4:-}
sc2335=${5:-}
preload=${6:-}
emu=${ISPSIM_EMULATOR:-}
hostile_setup
trap 'umount "$work/nodes" "$work/full" 2>/dev/null; rm -rf "$work"' EXIT
export ISP_PLUGIN_DIR=$plugins ISP_KMSG_LOG=
sim=($emu "$ispsim")

head -c $(($(stat -c %s "$plugins/drv_good.so") / 2)) "$plugins/drv_good.so" >"$work/half.so"
printf '[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = iq.txt\n' >"$work/good.ini"
ln -s good.ini "$work/link.ini"
printf '[SENSOR1]\nLIB = %s\nIQ_FILE_NAME = iq.txt\n' "$work/half.so" >"$work/half.ini"
printf '[SENSOR1]\nLIB = nosuch.so\nIQ_FILE_NAME = iq.txt\n' >"$work/nosuch.ini"
printf '[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = fifo\n' >"$work/fifo-iq.ini"
printf '[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = none.txt\n' >"$work/none-iq.ini"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ';' >"$work/huge.ini"
long=$work/$(printf 'l%.0s' $(seq 1 130)).ini
cp "$work/good.ini" "$long"
# A configuration whose path fits, naming an IQ text whose path beside it does not.
deep=$work/$(printf 'd%.0s' $(seq 1 90))
mkdir "$deep"
iq_long=$(printf 'q%.0s' $(seq 1 40)).txt
printf '[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = %s\n' "$iq_long" >"$deep/c.ini"

c="ispsim: cannot read the configuration"
row "config fifo" 2 "$c $work/fifo: not a regular file (a FIFO)" -- "${sim[@]}" "$work/fifo"
[ -S "$work/sock" ] &&
    row "config socket" 2 "$c $work/sock: not a regular file (a socket)" -- "${sim[@]}" "$work/sock"
row "config dir" 2 "$c $work/dir: not a regular file (a directory)" -- "${sim[@]}" "$work/dir"
row "config device" 2 "$c /dev/zero: not a regular file (a character device)" -- "${sim[@]}" /dev/zero
row "config loop" 2 "$c $work/loop-a: Too many levels of symbolic links" -- "${sim[@]}" "$work/loop-a"
row "config missing" 2 "$c $work/none: No such file or directory" -- "${sim[@]}" "$work/none"
row "config changing" 2 "$c /proc/self/status: changed while it was read (0 bytes expected" -- "${sim[@]}" /proc/self/status
row "config oversized" 2 "$c $work/huge.ini: too large (1048577 bytes, at most 1048576)" -- "${sim[@]}" "$work/huge.ini"
row "config path too long" 2 "ispsim: the configuration path is too long for the platform (${#long} bytes, at most 127)" -- "${sim[@]}" "$long"
# Only where nobody may run the tool from this tree (a clone under /root is out of reach).
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ] && ! "${nobody[@]}" $emu "$ispsim" --help >/dev/null 2>&1; then
    echo "skipped 'config unreadable': ispsim cannot run as nobody here"
elif command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ]; then
    chmod 000 "$work/unreadable"
    row "config unreadable" 2 "$c $work/unreadable: Permission denied" -- \
        setpriv --reuid=65534 --regid=65534 --clear-groups $emu "$ispsim" "$work/unreadable"
fi
row "libquorel truncated" 2 "ispsim: cannot load $work/half.so: truncated: " -- "${sim[@]}" --lib "$work/half.so" "$work/good.ini"
row "libquorel a FIFO" 2 "ispsim: cannot load $work/fifo: not a regular file" -- "${sim[@]}" --lib "$work/fifo" "$work/good.ini"
row "bus model a directory" 2 "ispsim: cannot load bus model $work/dir: not a regular file" -- "${sim[@]}" --bus-model "$work/dir" "$work/good.ini"
row "plug-in truncated" 1 "ispsim: probe failed with $work/half.ini: plug-in $work/half.so: truncated: " -- "${sim[@]}" "$work/half.ini"
row "plug-in missing" 1 "ispsim: probe failed with $work/nosuch.ini: plug-in $plugins/nosuch.so: no such plug-in; no SENSOR2:LIB" -- "${sim[@]}" "$work/nosuch.ini"
row "IQ text a FIFO" 2 "ispsim: cannot read the IQ text $work/fifo: not a regular file (a FIFO)" -- "${sim[@]}" --iq-load "$work/fifo-iq.ini"
row "IQ text path too long" 2 "ispsim: the IQ text path is too long for the platform ($((${#deep} + 1 + ${#iq_long})) bytes, at most 127): $deep/$iq_long" -- "${sim[@]}" --iq-load "$deep/c.ini"
row "IQ text missing" 2 "ispsim: cannot read the IQ text $work/none.txt: No such file or directory" -- "${sim[@]}" --iq-load "$work/none-iq.ini"
d="ispsim: cannot write the IQ dump"
# A dump that was not written is never said to be done.
NEVER_SAYS="IQ dump done"
row "dump to a device" 2 "$d /dev/full: not a regular file (a character device)" -- "${sim[@]}" --iq-dump /dev/full "$work/good.ini"
row "dump to a directory" 2 "$d $work/dir: not a regular file (a directory)" -- "${sim[@]}" --iq-dump "$work/dir" "$work/good.ini"
row "dump on a full file system" 2 "$d $work/full/iq.txt: No space left on device" -- "${sim[@]}" --iq-dump "$work/full/iq.txt" "$work/good.ini"
row "dump over the size limit" 2 "$d $work/limited.txt: File too large" -- \
    bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' limit $emu "$ispsim" --iq-dump "$work/limited.txt" "$work/good.ini"
unset NEVER_SAYS
# Outputs that are inputs, under any name: refused before anything is written.
cp "$plugins/drv_good.so" "$work/plug.so"
printf '[SENSOR1]\nLIB = %s\nIQ_FILE_NAME = iq.txt\n' "$work/plug.so" >"$work/plug.ini"
config_sum=$(cksum <"$work/good.ini")
same="the same file as the input"
row "dump over the configuration" 2 "$d $work/good.ini: $same $work/good.ini" -- "${sim[@]}" --iq-dump "$work/good.ini" "$work/good.ini"
row "dump over the configuration by a link" 2 "$d $work/link.ini: $same $work/good.ini" -- "${sim[@]}" --iq-dump "$work/link.ini" "$work/good.ini"
row "dump over the plug-in" 2 "$d $work/plug.so: $same $work/plug.so" -- "${sim[@]}" --iq-dump "$work/plug.so" "$work/plug.ini"
# An AE item the text refuses would leave the loop on a default unseen: named, and no session.
printf 'AE_TOLERANCE=-1\n' >"$work/ae-bad.txt"
printf '[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = ae-bad.txt\n' >"$work/ae-bad.ini"
row "AE item refused by the IQ text" 2 "ispsim: the IQ text $work/ae-bad.txt refuses AE_TOLERANCE (line 1): value out of range for its type" -- \
    "${sim[@]}" --init --ae --iq-load --frames 2 "$work/ae-bad.ini"
# The platform's marker log: checked before the first marker, never a blocking open, and markers
# that could not be written fail the run.
k="ispsim: cannot write the markers to ISP_KMSG_LOG"
row "marker log a FIFO" 2 "$k $work/fifo: not a regular file (a FIFO)" -- env ISP_KMSG_LOG="$work/fifo" "${sim[@]}" "$work/good.ini"
ln -s none/kmsg "$work/kmsg-link"
row "marker log a link to nothing" 2 "$k $work/kmsg-link: a symbolic link to a missing file" -- env ISP_KMSG_LOG="$work/kmsg-link" "${sim[@]}" "$work/good.ini"
row "marker log the configuration" 2 "$k $work/link.ini: the same file as the input $work/good.ini" -- env ISP_KMSG_LOG="$work/link.ini" "${sim[@]}" "$work/good.ini"
row "marker log in a missing folder" 2 "$k $work/none/kmsg: No such file or directory" -- env ISP_KMSG_LOG="$work/none/kmsg" "${sim[@]}" "$work/good.ini"
touch "$work/full/kmsg"
NEVER_SAYS="session done" row "marker log on a full file system" 2 "ispsim: 24 markers not written to ISP_KMSG_LOG $work/full/kmsg: No space left on device" -- \
    env ISP_KMSG_LOG="$work/full/kmsg" "${sim[@]}" "$work/good.ini"
# The SC2335 model's journal, through the shared writer.
if [ -n "$model" ]; then
    m="ispsim: bus model $model refused options"
    mkdir "$work/nodes"
    mount -t tmpfs -o size=4k tmpfs "$work/nodes"
    mknod "$work/nodes/full" c 1 7
    row "journal over the configuration" 2 "ispsim: the bus model cannot write $work/good.ini: $same $work/good.ini" -- \
        "${sim[@]}" --bus-model "$model:journal=$work/good.ini" "$work/good.ini"
    row "journal over the configuration by a link" 2 "ispsim: the bus model cannot write $work/link.ini: $same $work/good.ini" -- \
        "${sim[@]}" --bus-model "$model:journal=$work/link.ini" "$work/good.ini"
    row "journal a FIFO" 2 "$m \"journal=$work/fifo\": sc2335 model: cannot write the journal $work/fifo: not a regular file (a FIFO)" -- \
        "${sim[@]}" --bus-model "$model:journal=$work/fifo" "$work/good.ini"
    row "journal a device" 2 "$m \"journal=$work/nodes/full\": sc2335 model: cannot write the journal $work/nodes/full: not a regular file (a character device)" -- \
        "${sim[@]}" --bus-model "$model:journal=$work/nodes/full" "$work/good.ini"
    row "journal in a missing folder" 2 "$m \"journal=$work/none/j\": sc2335 model: cannot write the journal $work/none/j: No such file or directory" -- \
        "${sim[@]}" --bus-model "$model:journal=$work/none/j" "$work/good.ini"
    if [ -n "$sc2335" ]; then
        printf '[SENSOR1]\nLIB = %s\nIQ_FILE_NAME = iq.txt\n' "$sc2335" >"$work/sc2335.ini"
        NEVER_SAYS="session done" row "journal on a full file system" 2 "ispsim: bus model: sc2335 model: the journal $work/full/j: 147 of 147 lines not written: No space left on device" -- \
            "${sim[@]}" --bus-model "$model:journal=$work/full/j" --init --frames 3 "$work/sc2335.ini"
        touch "$work/iq.txt"
        row "journal over the IQ dump" 2 "ispsim: bus model: cannot write $work/iq.txt: the same file as the output $work/iq.txt" -- \
            "${sim[@]}" --bus-model "$model:journal=$work/iq.txt" --iq-dump "$work/iq.txt" "$work/sc2335.ini"
        # A journal replaces the file of its name only once it is whole.
        echo old >"$work/j"
        row "a whole journal" 0 "" -- "${sim[@]}" --bus-model "$model:journal=$work/j" --init --frames 3 "$work/sc2335.ini"
        if ! grep -qx "F 3" "$work/j"; then
            echo "FAILED a whole journal: no line for frame 3"
            hostile_fail=1
        fi
        rm -f "$work/j" "$work/iq.txt"
        # Frame files: a folder that cannot be one, a full disk, a raw frame that does not fit.
        # Native only: under an emulator a full-size frame takes longer than a row may.
        if [ -z "$emu" ]; then
            f="ispsim: cannot make the frames folder"
            ln -s none "$work/dangling"
            s=("${sim[@]}" --bus-model "$model" --init)
            row "frames folder a link to nothing" 2 "$f $work/dangling: a symbolic link to a missing file" -- \
                "${s[@]}" --frames 1 --frames-out "$work/dangling" "$work/sc2335.ini"
            row "frames folder a link loop" 2 "$f $work/loop-a: Too many levels of symbolic links" -- \
                "${s[@]}" --frames 1 --frames-out "$work/loop-a" "$work/sc2335.ini"
            mkdir "$work/full/frames" "$work/frames"
            NEVER_SAYS="frame 20: exposure" row "frames on a full file system stop at the first" 2 \
                "ispsim: cannot write $work/full/frames/frame-0001.png: No space left on device" -- \
                "${s[@]}" --frames 20 --frames-out "$work/full/frames" "$work/sc2335.ini"
            NEVER_SAYS="frame 2: exposure" row "raw frames that do not fit, before the first" 2 \
                "ispsim: --raw: 100000 raw frames need 414724 MB, $work/full/frames has 0 MB free" -- \
                "${s[@]}" --frames 100000 --frames-out "$work/full/frames" --raw "$work/sc2335.ini"
            # A raw frame over the size limit, its PNG within it: neither is left.
            row "no PNG without its raw frame" 2 "ispsim: cannot write $work/frames/frame-0001.raw: File too large" -- \
                bash -c 'trap "" XFSZ; ulimit -f 3000; exec "$@"' limit "${s[@]}" --frames 1 \
                --frames-out "$work/frames" --raw "$work/sc2335.ini"
            # A signal during a frame: the frame files and the journal under their temporary
            # names are removed, and the run ends by the signal. The preload holds the first
            # frame's fsync, so that the signal comes while the files are pending.
            if [ -n "$preload" ]; then
                for sig in INT TERM HUP; do
                    signal_row "$sig" "during a frame" "$work/frames" ".frame-0001.*" -- \
                        "${sim[@]}" --bus-model "$model:journal=$work/frames/j" --init \
                        --frames 3 --frames-out "$work/frames" --raw "$work/sc2335.ini"
                done
            fi
        fi
    fi
fi
if [ "$(cksum <"$work/good.ini")" != "$config_sum" ]; then
    echo "FAILED: the configuration was written over"
    hostile_fail=1
fi
# Numbers out of their range: refused with the range, never wrapped into a huge or small one.
any="not a whole number from 0 to 4294967295"
while IFS='|' read -r name first args; do
    row "$name" 2 "$first" -- "${sim[@]}" $args "$work/good.ini"
done <<EOF
exposure negative|ispsim: bad value for --exposure: -1 ($any)|--exposure -1
exposure step negative|ispsim: bad value for --exposure: 10:-1 (after the colon: $any)|--exposure 10:-1
gain past 32 bits|ispsim: bad value for --gain: 4294967296 ($any)|--gain 4294967296
frames negative|ispsim: bad value for --frames: -4294967295 (not a whole number from 0 to 100000)|--frames -4294967295
frames with a sign|ispsim: bad value for --frames: +3 (not a whole number from 0 to 100000)|--frames +3
orientation past 3|ispsim: bad value for --orien: 4 (not a whole number from 0 to 3)|--orien 4
exposure ramp past 32 bits|ispsim: --exposure ramp: frame 4 of 4 would ask for more than 4294967295 us|--exposure 10000:2000000000
measured exposure doubled past 32 bits|ispsim: --measure-delays doubles the exposure: --exposure is at most 2147483647 (2147483648 given)|--measure-delays --exposure 2147483648
measured gain doubled past 32 bits|ispsim: --measure-delays doubles the gain: --gain is at most 2147483647 (4294967295 given)|--measure-delays --gain 4294967295
EOF
hostile_done
