#!/usr/bin/env bash
# Builds the signature block fuzz target (Fw_SignatureParse on a package's last bytes, and the
# words for what it found) with clang's libFuzzer, seeds it with the tails of packages that
# fwpack packs and signs (and of damaged ones), runs it for a bounded time and prints executions
# and crashes.
#
#   fuzz/signature/run.sh [SECONDS]   (default 120; FUZZ_SECONDS, FUZZ_JOBS, FUZZ_RUNS, FUZZ_OUT,
#                                      FUZZ_HOST_BUILD as fuzz/lib.sh says)
#
# Everything lands in build/fuzz-signature/. Not part of the tests (they run it briefly as
# fuzz.smoke.signature).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init signature "${1:-}"
fw=$root/startup/firmware

fuzz_host_tools fwpack
fwpack=$host/bin/fwpack

echo "== fuzz target"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer -I"$fw/include" -I"$fw" \
    "$fw/fw_signature.cpp" "$root/fuzz/signature/signature_fuzz.cpp" -o "$out/signature_fuzz"

echo "== seeds"
seeds=$out/seeds
work=$out/packages
rm -rf "$seeds" "$work"
mkdir -p "$seeds" "$work"
head -c 4096 /dev/urandom >"$work/uboot"
head -c 5000 /dev/urandom >"$work/kernel"
"$fwpack" keygen --out "$work/signer" >/dev/null
"$fwpack" pack -o "$work/signed.pkg" --uboot "$work/uboot" --kernel "$work/kernel" \
    --sign "$work/signer.key" --version 3 >/dev/null
"$fwpack" pack -o "$work/unsigned.pkg" --uboot "$work/uboot" >/dev/null
cp "$work/unsigned.pkg" "$work/later.pkg"
"$fwpack" sign --key "$work/signer.key" "$work/later.pkg" >/dev/null
# seed NAME FILE: the file's tail as a reader hands it over, behind a text size and the length
# of what lies before it.
seed() {
    local size tail
    size=$(stat -c %s "$2")
    tail=$((size < 4096 ? size : 4096))
    {
        printf '\x60'
        printf '%08x' $((size - tail)) | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf
        tail -c "$tail" "$2"
    } >"$seeds/$1"
}
seed signed "$work/signed.pkg"
seed signed-later "$work/later.pkg"
seed unsigned "$work/unsigned.pkg"
head -c -7 "$work/signed.pkg" >"$work/cut.pkg"
seed cut "$work/cut.pkg"
ls "$seeds" | sed 's/^/  /'
printf '"FWSIGBLK"\n"\\x24\\x01\\x00\\x00"\n"\\x01\\x00\\x00\\x00"\n' >"$out/signature.dict"

fuzz_run signature_fuzz "$seeds" 8192 -dict="$out/signature.dict"
exit $fuzz_status
