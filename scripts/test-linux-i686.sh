#!/usr/bin/env bash
# Builds everything as 32-bit x86 Linux and runs the whole test suite there:
# every unit and end-to-end test then runs with a 32-bit size_t and long, as
# the Windows executable has them, at native speed. Then one download past
# 4 GiB through that build's proxy, checked byte for byte. The build tree is
# build-i686.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup-linux-i686.sh
# Release without debug information: this stage is about the width of the
# types, and the build takes half the time of one with it.
cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" >/dev/null
cmake --build build-i686 -j"$jobs"
file build-i686/kestrel-proxy | grep -q 'ELF 32-bit LSB.*Intel 80386' ||
  { echo "build-i686/kestrel-proxy is not a 32-bit x86 executable" >&2; exit 1; }
ctest --test-dir build-i686 --output-on-failure -j2 --timeout 300 -LE long
ctest --test-dir build-i686 --output-on-failure --timeout 900 -R '^long\.LoadE2E\.DownloadPastFourGiBArrivesIntact$'
