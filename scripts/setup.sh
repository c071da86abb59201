#!/usr/bin/env bash
# Installs what TAVRIN needs to build and test (Debian 12 packages), when it is missing.
set -euo pipefail
packages=(build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev socat)
# The clang build of scripts/test.sh (TAVRIN_COMPILER=clang) needs the compiler too.
[ "${TAVRIN_COMPILER:-gcc}" = clang ] && packages+=(clang)
# The fuzz targets and the model check (scripts/fuzz.sh, scripts/model.sh) need libFuzzer and spin.
[ "${TAVRIN_CHECK_TOOLS:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev spin)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "setup: please install: ${missing[*]}" >&2; exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
