#!/usr/bin/env bash
# packages.sh names a kernel that the package lists do not hold, and fails before it fetches or
# writes anything: given as an ABI name and as a package name, and found through the meta package
# of lists that name another kernel (stand-in apt-cache and apt-get, so no list of this machine
# is read or changed).
set -u
packages=$(cd "$(dirname "$0")/.." && pwd)/packages.sh
cache=$(mktemp -d "${TMPDIR:-/tmp}/boardvm-packages.XXXXXX")
trap 'rm -rf "$cache"' EXIT
rc=0

# check NAME EXPECTED-TEXT COMMAND...: the command fails, says the text, and leaves the cache empty.
check() {
    local name=$1 expect=$2 out status
    shift 2
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" -eq 0 ]; then
        echo "FAIL: $name: exit 0"; rc=1
    elif ! grep -qF -- "$expect" <<<"$out"; then
        echo "FAIL: $name: expected '$expect' in:"; echo "$out"; rc=1
    elif [ -n "$(ls -A "$cache")" ]; then
        echo "FAIL: $name: left files in the cache:"; ls -A "$cache"; rc=1
    else
        echo "ok: $name: $out"
    fi
    rm -rf "${cache:?}"/* "$cache"/.[!.]* 2>/dev/null
}

for kernel in 6.1.0-0-armmp linux-image-6.1.0-0-armmp; do
    check "$kernel" "FAILED: the package lists hold no linux-image-6.1.0-0-armmp:armhf (run apt-get update" \
        env BOARD_VM_CACHE="$cache" BOARD_VM_KERNEL="$kernel" bash "$packages"
done

# Package lists of a kernel this machine's lists do not have: FAKE_META is what the meta package
# depends on, FAKE_CANDIDATE the kernel package's version, FAKE_HELD the name=version pairs held.
fake=$(mktemp -d "${TMPDIR:-/tmp}/boardvm-fakeapt.XXXXXX")
trap 'rm -rf "$cache" "$fake"' EXIT
cat >"$fake/apt-cache" <<'EOF'
#!/bin/sh
case $1 in
depends) [ "$2" = linux-image-armmp:armhf ] && [ -n "$FAKE_META" ] &&
         printf 'linux-image-armmp:armhf\n  Depends: %s\n' "$FAKE_META"; exit 0 ;;
policy) printf '%s:\n  Installed: (none)\n  Candidate: %s\n' "$2" "$FAKE_CANDIDATE"; exit 0 ;;
show) for p in $FAKE_HELD; do [ "$p" = "$2" ] && exit 0; done; exit 100 ;;
esac
exit 100
EOF
cat >"$fake/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = update ] && exit 0
echo "apt-get $*: not expected" >&2; exit 1
EOF
chmod +x "$fake/apt-cache" "$fake/apt-get"
run_fake() { # META CANDIDATE HELD
    env -u BOARD_VM_KERNEL BOARD_VM_CACHE="$cache" PATH="$fake:$PATH" \
        FAKE_META="$1" FAKE_CANDIDATE="$2" FAKE_HELD="$3" bash "$packages"
}
check "lists name another kernel, not held" \
    "FAILED: the package lists hold no linux-image-6.1.0-77-armmp:armhf (run apt-get update" \
    run_fake linux-image-6.1.0-77-armmp "(none)" ""
check "lists hold the kernel but not its headers of that version" \
    "FAILED: the package lists hold no linux-headers-6.1.0-77-armmp:armhf of version 6.1.77-1, the version of linux-image-6.1.0-77-armmp" \
    run_fake linux-image-6.1.0-77-armmp 6.1.77-1 "linux-image-6.1.0-77-armmp:armhf=6.1.77-1"
check "lists without the meta package" \
    "FAILED: no linux-image-armmp:armhf in the package lists" \
    run_fake "" "(none)" ""
exit $rc
