#!/bin/sh
# private_dev.sh CMD [ARG...]: runs CMD in a mount namespace of its own whose /dev and /tmp are
# tmpfs of its own, with device nodes made for it (null, zero, full, random, urandom, tty). A test
# that hands a tool /dev/full, a FIFO or a node it made hands it one of these: a tool that wrongly
# wrote, renamed over or removed one damages the namespace's copy, never the machine's, and the
# whole /tmp of the run goes with the namespace.
#
# As root only. An ordinary user can neither make the nodes nor replace the machine's, so CMD runs
# as it is, and the test rows that need root say they are skipped.
#
# CMD is started only once /dev is known to be another file system than the machine's (its device
# number changed): a set-up that failed refuses to run the test rather than run it unprotected.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi

if [ "${1:-}" != --inside ]; then
    outer=$(stat -c %d /dev)
    exec unshare --mount --propagation private "$0" --inside "$outer" "$@"
fi
outer=$2
shift 2

mount -t tmpfs -o mode=755,size=4m,nosuid camdev-private-dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
mkdir -m 1777 /dev/shm
mount -t tmpfs -o mode=1777,nosuid camdev-private-tmp /tmp

if [ "$(stat -c %d /dev)" = "$outer" ]; then
    echo "private_dev.sh: /dev is still the machine's; not running $1" >&2
    exit 1
fi
CAMDEV_PRIVATE_DEV=$(readlink /proc/self/ns/mnt)
export CAMDEV_PRIVATE_DEV
exec "$@"
