#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, address and undefined-behaviour
# sanitizers) and runs each one for SECONDS seconds (default 10), side by side, one a core (at most
# six at once), starting from its seed corpus in fuzz/corpus/<target>. Inputs the run finds go to a
# scratch corpus in the build directory, never into the repository. A crash, a sanitizer report, an
# input that runs longer than 3 s (each takes milliseconds; the margin is for a loaded machine) or an
# allocation above 1 GiB fails the script; the input is saved as <build>/artifacts/<target>-... and
# belongs in the seed corpus once the fault is fixed. Prints libFuzzer's final coverage line (cov:
# edges, ft: features) per target.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      build directory: $TAVRIN_FUZZ_BUILD or build-fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(rle_fuzz transfer_fuzz profile_fuzz cli_fuzz)
dir=${TAVRIN_FUZZ_BUILD:-build-fuzz}
case $dir in /*) ;; *) dir=$root/$dir ;; esac
TAVRIN_CHECK_TOOLS=1 scripts/setup.sh
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

CC=clang CXX=clang++ cmake -S . -B "$dir" -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
# The targets run side by side, one a core (at most $jobs at once), each for the whole time; each
# one's exit status goes to <build>/<target>.rc and its report follows in the targets' order.
fuzz_one() {
  local t=$1 scratch="$dir/scratch/$1"
  mkdir -p "$scratch"
  "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=3 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$scratch" "$root/fuzz/corpus/$t" >"$dir/$t.log" 2>&1
}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$dir/$t.rc"  # no earlier run's status stands in for this one's
  (
    rc=0
    fuzz_one "$t" || rc=$?
    echo "$rc" > "$dir/$t.rc"
  ) &
  running=$((running + 1))
done
wait
status=0
for t in "${targets[@]}"; do
  log="$dir/$t.log"
  if [ "$(cat "$dir/$t.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz: $t ${seconds}s: $(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1)"
  else
    status=1
    echo "fuzz: $t FAILED (log $log):" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|deadly|timeout' "$log" | head -10 >&2 || true
  fi
done
exit $status
