#!/usr/bin/env bash
# Checks the model of the package exchange (protocol/exchange.pml) with spin: every assertion
# (no package stored twice, none skipped, success only with every package stored) and every end
# state (no deadlock: each run ends in success or a reported failure). Fails on any error.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVRIN_CHECK_TOOLS=1 scripts/setup.sh
model=$PWD/protocol/exchange.pml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin -a "$model" >/dev/null
cc -O2 -w -DSAFETY -DCOLLAPSE -o pan pan.c
./pan -m100000 >pan.out 2>&1 || true
if ! grep -q 'errors: 0' pan.out || grep -q 'max search depth too small' pan.out; then
  cat pan.out >&2
  echo "model: protocol/exchange.pml FAILED" >&2
  exit 1
fi
echo "model: protocol/exchange.pml: $(grep -E 'states, stored' pan.out | xargs), $(grep -E 'errors:' pan.out | xargs)"
