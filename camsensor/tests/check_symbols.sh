#!/usr/bin/env bash
# Checks libquorel's dynamic symbol table: it defines exactly the names of its version script
# (the C++ runtime's and the sanitizers' aside), needs only iniparser and the C library, and
# leaves every ISP platform name undefined, to be taken from the hosting process.
# Usage: check_symbols.sh LIBQUOREL VERSION_SCRIPT
set -euo pipefail
lib=$1
map=$2
fail=0

want=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
syms=$(readelf -W --dyn-syms "$lib")
defined=$(awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {
    sub(/@.*/, "", $8); print $8 }' <<<"$syms" | grep -Ev '^(_init|_fini|__bss_start|_edata|_end)$' | sort -u)
if [ "$defined" != "$want" ]; then
    echo "exported names differ from $map:"
    diff <(echo "$want") <(echo "$defined") || true
    fail=1
fi

needed=$(readelf -W -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
    case $n in
        libiniparser.so.*|libc.so.*|ld-linux*) ;;
        libasan.so.*|libubsan.so.*) ;; # the host32 test build's sanitizers
        *) echo "needs $n, but may link only iniparser and the C library"; fail=1 ;;
    esac
done

platform="IspSysCalloc IspSysFree IspSysDlOpen IspSysDlClose IspSysOpen IspSysClose Set_SR_MCLK
Set_SR_PCLK Select_SR_IOPad Set_csi_if Set_csi_lane Set_csi_long_packet Set_csi_vc0_hs_mode
Set_csi_clk_data_skip Set_csi_sot_clk_data_skip g_file_mgr filemgr_get_file_path_name
filemgr_set_file filemgr_get_file_name_ref g_log_fd __android_log_print print_kmsg"
undefined=$(awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" { sub(/@.*/, "", $8); print $8 }' <<<"$syms")
for name in $platform; do
    if ! grep -qx "$name" <<<"$undefined"; then
        echo "platform name $name is not an undefined symbol"
        fail=1
    fi
done
# Nothing of the platform stand-in is inside.
if grep -Eq '(^| )isp_platform_' <<<"$(awk '{print $8}' <<<"$syms")"; then
    echo "the platform stand-in is linked in"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "symbols of $(basename "$lib"): OK"
exit "$fail"
