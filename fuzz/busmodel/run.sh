#!/usr/bin/env bash
# Builds the SC2335 model's option fuzz target (the option text of "--bus-model PATH[:OPTIONS]"
# through the model's factory) with clang's libFuzzer, seeds it with the options the model
# documents, runs it for a bounded time and prints executions and crashes.
#
#   fuzz/busmodel/run.sh [SECONDS]    (default 120; FUZZ_SECONDS, FUZZ_JOBS, FUZZ_RUNS, FUZZ_OUT
#                                      as fuzz/lib.sh says)
#
# Everything lands in build/fuzz-busmodel/. Not part of the tests (they run it briefly as
# fuzz.smoke.busmodel).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init busmodel "${1:-}"
model=$root/platform/sc2335_model

echo "== fuzz target"
inc=(-I"$model/include" -I"$root/platform/isp/include" -I"$root/camsensor/include"
     -I"$root/tools/common")
# The frame renderer and the tools' file writer (the journal's) get the sanitizers but no
# coverage: options only choose the scene, and no journal is written here.
clang++ $arch -std=c++17 -g -O1 "${san[@]}" "${inc[@]}" -c "$model/src/render.cpp" -o "$out/render.o"
common=()
for f in "$root"/tools/common/*.cpp; do
    clang++ $arch -std=c++17 -g -O1 "${san[@]}" "${inc[@]}" -c "$f" -o "$out/common-$(basename "$f" .cpp).o"
    common+=("$out/common-$(basename "$f" .cpp).o")
done
# Every other source of the model, as the library has them: the options reach into all of them.
sources=()
for f in "$model"/src/*.cpp; do
    [ "$(basename "$f")" = render.cpp ] || sources+=("$f")
done
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer "${inc[@]}" "${sources[@]}" \
    "$root/fuzz/busmodel/options_fuzz.cpp" "$out/render.o" "${common[@]}" -o "$out/options_fuzz"

echo "== seeds"
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
# The options the model's header documents, one seed each with a few error buffer sizes, and
# all of them at once.
opts=$(sed -n 's|^//   \([a-z-]*=[^ ]*\).*|\1|p' "$model/include/sc2335_model/sc2335_model.h" \
    | grep -v '^journal=')
[ -n "$opts" ] || { echo "fuzz: no options found in the model's header" >&2; exit 1; }
i=0
for o in $opts; do
    i=$((i + 1))
    printf '\x80%s' "$o" >"$seeds/option-$i"
done
printf '\x08%s' "bad-option" >"$seeds/short-buffer"
printf '\x80%s' "id=cb14,rev=40,temp=1000,lux=0.5,motion=2,seed=7,expo-delay=3,gain-delay=2" \
    >"$seeds/all"
printf '\x80%s' "fail-write=first:3,fail-read=reg:3107" >"$seeds/failures"
# The scene options of the model's README table, with their examples.
sed -n 's/^| `\([a-z-]*=[^`]*\)`.*/\1/p' "$model/README.md" | tr -d ' ' | while read -r o; do
    i=$((i + 1))
    printf '\x80%s' "$o" >"$seeds/readme-$(echo "$o" | tr -c 'a-z0-9\n' _ | head -c 40)"
done
printf '\x80%s' "light=10:400~20/40:50,flicker=50,flicker-depth=0.8,cct=3000" >"$seeds/scene"
ls "$seeds" | sed 's/^/  /'
{
    for o in $opts; do echo "\"${o%%=*}=\""; done
    printf '"%s"\n' , all first: reg: 0x
} | sort -u >"$out/options.dict"

fuzz_run options_fuzz "$seeds" 512 -dict="$out/options.dict"
exit $fuzz_status
