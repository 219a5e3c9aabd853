#!/usr/bin/env bash
# Stages libquorel's component of the build tree into a private folder, then configures and
# builds the example driver against that folder alone (CMake package or pkg-config), and checks
# the result exports the two entry points.
# Usage: build_example.sh cmake|pkgconfig BUILD_TREE EXAMPLE_SOURCE TOOLCHAIN_FILE WORK_DIR
set -euo pipefail
way=$1 build=$2 src=$3 toolchain=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
rootfs=$work/rootfs
cmake --install "$build" --component quorel --prefix "$rootfs" >/dev/null
# Nothing but the interface may be found: the tree's own sources are not on any path.
case $way in
    cmake)
        cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_PREFIX_PATH="$rootfs/usr" >"$work/configure.log" 2>&1 \
            || { cat "$work/configure.log"; exit 1; }
        ;;
    pkgconfig)
        PKG_CONFIG_LIBDIR=$rootfs/usr/lib/pkgconfig PKG_CONFIG_PATH= \
            cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DEXAMPLE_USE_PKGCONFIG=ON >"$work/configure.log" 2>&1 \
            || { cat "$work/configure.log"; exit 1; }
        ;;
    *) echo "unknown way $way" >&2; exit 2 ;;
esac
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
so=$work/build/example_driver.so
syms=$(readelf -W --dyn-syms "$so" | awk '$7 != "UND" && $5 == "GLOBAL" {print $8}')
for name in cus_camsensor_init_handle cus_camsensor_release_handle; do
    grep -qx "$name" <<<"$syms" || { echo "$so does not export $name"; exit 1; }
done
grep -Eq -- "(-I|-isystem) *$rootfs/usr/(lib/pkgconfig/../../)?include" "$work/build/build.ninja" \
    || { echo "the include folder is not the staged one"; exit 1; }
echo "example driver built through $way against $rootfs"
