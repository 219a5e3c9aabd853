#!/usr/bin/env bash
# packages.sh names a kernel that the package lists do not hold, and fails before it fetches or
# writes anything: given as an ABI name and as a package name.
set -u
packages=$(cd "$(dirname "$0")/.." && pwd)/packages.sh
cache=$(mktemp -d "${TMPDIR:-/tmp}/boardvm-packages.XXXXXX")
trap 'rm -rf "$cache"' EXIT
rc=0
for kernel in 6.1.0-0-armmp linux-image-6.1.0-0-armmp; do
    out=$(BOARD_VM_CACHE=$cache BOARD_VM_KERNEL=$kernel bash "$packages" 2>&1)
    status=$?
    if [ "$status" -eq 0 ]; then
        echo "FAIL: $kernel: exit 0"; rc=1
    elif ! grep -q 'FAILED: the package lists hold no linux-image-6\.1\.0-0-armmp:armhf' <<<"$out"; then
        echo "FAIL: $kernel: the message does not name the kernel package:"; echo "$out"; rc=1
    elif [ -n "$(ls -A "$cache")" ]; then
        echo "FAIL: $kernel: left files in the cache:"; ls -A "$cache"; rc=1
    else
        echo "ok: $kernel: $out"
    fi
done
exit $rc
