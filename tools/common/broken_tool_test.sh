#!/usr/bin/env bash
# The hostile rows run with a tool that no longer refuses devices, and the machine's /dev/full is
# still the node it was: the damage stays in the rows' own namespace, and the rows say the tool
# failed them.
# Usage: broken_tool_test.sh IQTOOL_HOSTILE_SH HOSTILE_ROWS_SH   (in a folder outside /tmp, which
# the rows' namespace replaces)
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: only root could replace the machine's /dev/full"
    exit 0
fi
rows=$1
hostile=$2
node() { stat -c '%i %F %t:%T %a %U:%G' /dev/full; }
before=$(node)
scratch=$(mktemp -d "$PWD/broken-tool.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# iqtool as it would be with its output check gone: the text goes to a temporary name beside the
# output, renamed over whatever stands there. It does its damage only on a /dev that is not the
# machine's; on the machine's it says so and stops, which fails this test without harm.
cat >"$scratch/iqtool" <<'EOF'
#!/bin/sh
if [ "$(stat -c %d /dev)" = "$BROKEN_TOOL_MACHINE_DEV" ]; then
    echo "broken iqtool: run on the machine's /dev" >&2
    echo "on the machine's /dev" >>"$BROKEN_TOOL_SCRATCH/alarm"
    exit 99
fi
case ${1:-} in
defaults)
    [ -n "${2:-}" ] || { echo 'IQ_TABLE_ID=1'; exit 0; }
    echo 'IQ_TABLE_ID=1' >"$2.tmp" && mv -f "$2.tmp" "$2" ;;
*) echo "iqtool: cannot read ${2:-}: not a regular file" >&2; exit 2 ;;
esac
EOF
chmod 755 "$scratch/iqtool"
chmod 711 "$scratch" # the rows may run the tool as nobody

export BROKEN_TOOL_MACHINE_DEV BROKEN_TOOL_SCRATCH=$scratch
BROKEN_TOOL_MACHINE_DEV=$(stat -c %d /dev)
out=$(bash "$rows" "$scratch/iqtool" "$hostile" 2>&1)
rc=$?
after=$(node)
fail=0
if [ -e "$scratch/alarm" ]; then
    echo "FAILED: the rows ran the tool on the machine's /dev"
    fail=1
fi
if [ "$after" != "$before" ]; then
    echo "FAILED: the machine's /dev/full changed: [$before] -> [$after]"
    fail=1
fi
if [ -e /dev/full.tmp ]; then
    echo "FAILED: /dev/full.tmp left in the machine's /dev"
    fail=1
fi
if [ "$rc" -eq 0 ] || ! grep -q '^FAILED defaults to a device: exit 0, wanted 2' <<<"$out"; then
    echo "FAILED: the rows did not catch the tool writing over /dev/full (exit $rc):"
    echo "$out"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "a tool writing over /dev/full failed its row; the machine's node is unchanged: OK"
exit "$fail"
