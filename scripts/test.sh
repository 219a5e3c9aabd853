#!/usr/bin/env bash
# Sets the machine up, builds both targets and runs every test of both; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh host32 armhf
rc=0
for p in host32 armhf; do
    echo "== test $p"
    ctest --preset "$p" --parallel "$(nproc)" || rc=1
done
exit $rc
