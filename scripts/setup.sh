#!/usr/bin/env bash
# Installs what TAVRIN needs to build and test (Debian 12 packages), when it is missing; run again,
# it installs nothing. The environment of scripts/test.sh picks the packages of that build;
# `scripts/setup.sh all` installs those of every build and check, as CI runs them (.ci/run). It
# asks nothing: as root it installs, otherwise through sudo.
set -euo pipefail
if [ "${1:-}" = all ]; then
  export TAVRIN_COMPILER=clang TAVRIN_TARGET=windows TAVRIN_CHECK_TOOLS=1
elif [ $# -gt 0 ]; then
  echo "setup: usage: scripts/setup.sh [all]" >&2
  exit 2
fi
packages=(build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libssl-dev socat)
# The real-time tests put a real serial server (ser2net) in front of the simulated printer, and read
# the installed package's manual pages with man.
packages+=(ser2net man-db)
# One test traces a run's real file calls (their order makes the files durable) with strace.
packages+=(strace)
# A second RFC 2217 server, one we did not write: python3-serial's example server.
packages+=(python3-serial)
# scripts/check-includes.py, which scripts/test.sh runs first, is Python.
packages+=(python3)
# The documents' examples, run by the tests as printed, read the report with jq.
packages+=(jq)
# The clang build of scripts/test.sh (TAVRIN_COMPILER=clang) needs the compiler too.
[ "${TAVRIN_COMPILER:-gcc}" = clang ] && packages+=(clang)
# The Windows build of scripts/test.sh (TAVRIN_TARGET=windows): the MinGW-w64 cross compiler, Wine
# to run its tests, GoogleTest's sources to build it for Windows, and groff for the zip's manual texts.
[ "${TAVRIN_TARGET:-linux}" = windows ] && packages+=(g++-mingw-w64-x86-64-posix wine64 wine googletest unzip groff-base)
# The fuzz targets and the model check (scripts/fuzz.sh, scripts/model.sh) need libFuzzer and spin.
[ "${TAVRIN_CHECK_TOOLS:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev spin)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "setup: please install: ${missing[*]}" >&2; exit 1
  fi
fi
# No package may stop to ask (debconf), with or without sudo, which keeps only a few variables.
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
# ser2net's package starts a system service whose default configuration serves /dev/ttyS0 and
# /dev/ttyS1. The tests run ser2net by hand with a configuration of their own, so when it was just
# installed here its service is stopped and disabled.
if [[ " ${missing[*]} " == *" ser2net "* ]]; then
  if [ -d /run/systemd/system ]; then
    "${SUDO[@]}" systemctl disable --now ser2net.service || true
  else
    "${SUDO[@]}" service ser2net stop >/dev/null 2>&1 || true
    "${SUDO[@]}" update-rc.d ser2net disable >/dev/null 2>&1 || true
  fi
fi
