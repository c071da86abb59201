#!/usr/bin/env bash
# Configures, builds and runs the tests, with compiler warnings as errors. The environment picks
# the build; each has its own directory, and the settings combine:
#   (none)                  GCC, the default build type, directory build: every test
#   TAVRIN_SANITIZE=1       address and undefined-behaviour sanitizers (-asan), at -O1 with the
#                           assertions on: every test but the real-time ones labelled long
#                           (tests/CMakeLists.txt), which wait longest and take paths the shorter
#                           real-time tests take too
#   TAVRIN_COMPILER=clang   clang instead of GCC (-clang): every test but the real-time e2e ones
#   TAVRIN_RELEASE=1        the optimised Release build (-release): every test but the e2e ones
#   TAVRIN_TARGET=windows   the Windows cross build (build-windows, MinGW-w64): its unit and
#                           virtual-clock tests under Wine, then, from the Linux build, tavrin.exe
#                           under Wine against ecfsim in real time (system_wine_e2e_test)
# The e2e tests wait in real time and only drive the built binaries: the plain build runs them
# all, the sanitizer build all but the long ones. The clang and Release builds leave the
# benchmarks out (the plain build compiles them). TAVRIN_BUILD_DIR names another directory,
# TAVRIN_JOBS the number of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The includes run the way the layout allows (one library per folder, dependencies one way).
python3 scripts/check-includes.py
jobs=${TAVRIN_JOBS:-$(nproc)}
dir=build
config=(-DTAVRIN_WERROR=ON)
tests=()
if [ "${TAVRIN_COMPILER:-gcc}" = clang ]; then
  dir+=-clang
  config+=(-DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_BENCH=OFF)
  tests=(-LE e2e)
elif [ "${TAVRIN_COMPILER:-gcc}" != gcc ]; then
  echo "test: TAVRIN_COMPILER must be gcc or clang" >&2
  exit 2
fi
if [ "${TAVRIN_RELEASE:-0}" = 1 ]; then
  dir+=-release
  config+=(-DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF)
  tests=(-LE e2e)
fi
if [ "${TAVRIN_SANITIZE:-0}" = 1 ]; then
  dir+=-asan
  config+=(-DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF)
  # At -O1 with the assertions on, the sanitizers' own advice: nothing they watch is optimised
  # away, and the build takes a third less time than at the default -O2.
  [ "${TAVRIN_RELEASE:-0}" = 1 ] || config+=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g")
  [ ${#tests[@]} -eq 0 ] && tests=(-LE long)
fi
if [ "${TAVRIN_TARGET:-linux}" = windows ]; then
  windir=${TAVRIN_WINDOWS_BUILD_DIR:-build-windows}
  cmake -S . -B "$windir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTAVRIN_BENCH=OFF "${config[@]}"
  cmake --build "$windir" -j "$jobs"
  ctest --test-dir "$windir" --output-on-failure -j "$jobs"
  # The zip: the programs, the manual pages as text, the README and the example batch file.
  (cd "$windir" && cpack -G ZIP >/dev/null)
  listing=$(unzip -l "$windir"/tavrin-*-win64.zip)
  for f in tavrin.exe ecfsim.exe tavrin-check.exe doc/tavrin.txt doc/ecfsim.txt doc/tavrin-check.txt \
    doc/README.md baixar-mf.bat; do
    grep -q "/$f\$" <<<"$listing" || { echo "test: the Windows zip lacks $f" >&2; exit 1; }
  done
  # The manual texts are the Windows ones (COM ports, no Linux devices), with Windows line ends.
  for page in tavrin ecfsim; do
    text=$(unzip -p "$windir"/tavrin-*-win64.zip "*/doc/$page.txt")
    grep -q 'C:\\dados>' <<<"$text" && ! grep -q '/dev/' <<<"$text" && grep -q $'\r$' <<<"$text" ||
      { echo "test: the zip's doc/$page.txt is not the Windows manual" >&2; exit 1; }
  done
  config+=(-DTAVRIN_WINDOWS_BUILD_DIR="$(cd "$windir" && pwd)")
  tests=(-R '^Wine\.')
elif [ "${TAVRIN_TARGET:-linux}" = linux ]; then
  # A Linux build used for the Windows tests before runs its own tests only.
  config+=(-DTAVRIN_WINDOWS_BUILD_DIR=)
else
  echo "test: TAVRIN_TARGET must be linux or windows" >&2
  exit 2
fi
dir=${TAVRIN_BUILD_DIR:-$dir}
cmake -S . -B "$dir" "${config[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${tests[@]}"
