#!/usr/bin/env bash
# Configures and builds the given presets (default: both) and stages their device trees.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(host32 armhf)
for p in "${presets[@]}"; do
    echo "== build $p"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" --parallel "$(nproc)"
    cmake --install "build/$p" >/dev/null
done
