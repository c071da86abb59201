#!/usr/bin/env bash
# The main job: builds TAVRIN and downloads from the built-in simulated printer (TAVRIN_COM1=sim,
# on the virtual clock) into files in demo/: the MF, then the whole MFD (which also builds the
# profile tavrin.bin), then the documents of one day by date (02/01/2026) and COOs 100 to 150 of
# user 1 by COO, both planned from the profile, and lists the profile with xpbin. The default
# printer holds 400 documents of user 1, 20 a day from 22/12/2025 to 10/01/2026.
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
for f in printer.mfd day.mfd user1.mfd; do
  echo "$f: MFD part of $(( $(stat -c %s "$f") - 524288 )) bytes behind the 524288-byte MF"
done
echo
echo "MF: first bytes"; od -A x -t x1 -N 32 printer.mf
echo
echo "Profile (tavrin.bin) as text, first lines:"; head -n 14 profile.txt | tr -d '\r'
