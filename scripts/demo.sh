#!/usr/bin/env bash
# The main job: builds TAVRIN and downloads from the built-in simulated printer (TAVRIN_COM1=sim,
# on the virtual clock) into files in demo/: the MF, then the whole MFD (which also builds the
# profile tavrin.bin), then the documents of one day by date, and lists the profile with xpbin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target tavrin >/dev/null
rm -rf demo && mkdir demo && cd demo
export TAVRIN_COM1=sim
run() {
  local rc=0
  ../build/tavrin "$@" || rc=$?
  printf 'tavrin %s -> exit %d, TAVRIN.RET "%s"\n' "$*" "$rc" "$(cat TAVRIN.RET)"
}
run COM1 printer.mf 3
run COM1 printer.mfd 0
run COM1 day.mfd 1 020126 020126
run COM1 user1.mfd 2 100 150 1
run xpbin profile.txt
echo
ls -l printer.mf printer.mfd day.mfd user1.mfd tavrin.bin profile.txt
echo
echo "MF: first bytes"; od -A x -t x1 -N 32 printer.mf
echo
echo "Profile (tavrin.bin) as text, first lines:"; head -n 14 profile.txt | tr -d '\r'
