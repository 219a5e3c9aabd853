#!/usr/bin/env bash
# The board VM boot loader's image check under random and mutated images (header_fuzz.py):
# a bounded number of cases, seeded by images made with mkimage; the seed is printed.
#
#   fuzz/bootloader/run.sh [--count N] [--seed S]      (default 20000 cases, a few seconds)
#
# Status 0 no finding, 1 findings (written to build/fuzz-bootloader/), 77 mkimage missing.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/header_fuzz.py" "$@"
