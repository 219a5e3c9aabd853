#!/usr/bin/env bash
# Sets the machine up, builds both targets, stages their device trees and lists what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh host32 armhf
for p in armhf host32; do
    echo "== staged device tree build/$p/rootfs"
    (cd "build/$p/rootfs" && find . -type f -o -type l | sort)
done
