#!/usr/bin/env bash
# Benchmark of the firmware package tool (not a test): on one 64 MiB package, in one invocation,
#  - fwpack unpack alone, and fwpack verify, against cp of the same file into the same folder
#    followed by a sync of the copy, as unpack syncs its images before it renames them (best
#    of ROUNDS each, ratios printed; the goal for unpack is 1.15 at most),
#  - the peak memory of fwpack unpack,
#  - CRC32_Calc throughput next to zlib's crc32 on the same buffer.
#
#   bench/fwpack.sh [ROUNDS]      (default 5)
#
# Builds an unsanitized host32 tree of its own in build/bench-fwpack/.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check count "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench-fwpack
rounds=${1:-5}

mkdir -p "$out"
echo "== build (host32, no sanitizers: $out/host32)"
cmake --preset host32 -B "$out/host32" -DCAMDEV_SANITIZE=OFF >"$out/configure.log" 2>&1 \
    || { tail -20 "$out/configure.log"; exit 1; }
cmake --build "$out/host32" --target fwpack fw_crc32_bench >"$out/build.log" 2>&1 \
    || { tail -20 "$out/build.log"; exit 1; }
fwpack=$out/host32/bin/fwpack

work=$out/work
rm -rf "$work"
mkdir -p "$work/parts"
# 64 MiB in all: header, then UBOOT 256 KiB, KERNEL 3 MiB, ROOTFS 20 MiB, APP 28 MiB and EXTEND
# taking the rest.
mib=$((1 << 20))
extend=$((64 * mib - 2368 - 256 * 1024 - 51 * mib))
head -c $((256 * 1024)) /dev/urandom >"$work/parts/uboot"
head -c $((3 * mib)) /dev/urandom >"$work/parts/kernel"
head -c $((20 * mib)) /dev/urandom >"$work/parts/rootfs"
head -c $((28 * mib)) /dev/urandom >"$work/parts/app"
head -c "$extend" /dev/urandom >"$work/parts/extend"
pkg=$work/fw.pkg
"$fwpack" pack -o "$pkg" --uboot "$work/parts/uboot" --kernel "$work/parts/kernel" \
    --rootfs "$work/parts/rootfs" --app "$work/parts/app" --extend "$work/parts/extend"

now() { date +%s%N; }
best_cp=
best_unpack=
best_verify=
keep_best() { # VAR NS
    if [ -z "${!1}" ] || [ "$2" -lt "${!1}" ]; then printf -v "$1" %s "$2"; fi
}
# The package is in the page cache for each; cp and unpack each write 64 MiB of new files into
# the page cache. Each timed command starts with the outputs of the one before removed and
# written back (sync, not timed), so that none pays for the writeback of another's files.
settle() {
    rm -rf "$work/copy" "$work/images"
    sync
}
for _ in $(seq "$rounds"); do
    settle
    mkdir -p "$work/copy"
    t0=$(now)
    cp "$pkg" "$work/copy/fw.pkg"
    sync "$work/copy/fw.pkg"
    t1=$(now)
    settle
    t2=$(now)
    "$fwpack" unpack "$pkg" -d "$work/images" >/dev/null
    t3=$(now)
    settle
    t4=$(now)
    "$fwpack" verify "$pkg" >/dev/null
    t5=$(now)
    keep_best best_cp $((t1 - t0))
    keep_best best_unpack $((t3 - t2))
    keep_best best_verify $((t5 - t4))
done
"$fwpack" unpack "$pkg" -d "$work/images" >/dev/null
for p in uboot kernel rootfs app extend; do
    cmp -s "$work/parts/$p" "$work/images/$p.bin" || { echo "unpacked $p differs"; exit 1; }
done

rm -rf "$work/images"
# Peak resident set of the unpack alone, from the kernel's accounting of the finished child.
peak_kib=$(python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
' "$fwpack" unpack "$pkg" -d "$work/images")

echo "== results (package $(stat -c %s "$pkg") bytes, best of $rounds)"
awk -v cp="$best_cp" -v un="$best_unpack" -v ve="$best_verify" 'BEGIN {
    printf "cp and sync:    %8.1f ms\n", cp / 1e6
    printf "fwpack unpack:  %8.1f ms\n", un / 1e6
    printf "fwpack verify:  %8.1f ms\n", ve / 1e6
    printf "ratio unpack / cp: %.3f (goal: 1.15 at most)\n", un / cp
    printf "ratio verify / cp: %.3f\n", ve / cp
}'
echo "fwpack unpack peak RSS: $peak_kib KiB ($((peak_kib / 1024)) MiB; largest part 28 MiB;" \
    "the package is mapped, so its pages, shared with the page cache, count in it)"
"$out/host32/bin/fw_crc32_bench" 64 "$rounds"
rm -rf "$work"
