#!/usr/bin/env bash
# Configures, builds and runs every test. With TAVRIN_SANITIZE=1 the same suite runs in a build
# with the address and undefined-behaviour sanitizers (directory build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
if [ "${TAVRIN_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF
else
  dir=build
  cmake -S . -B "$dir"
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
