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
if grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
  # This kernel cannot run 32-bit programs; QEMU emulates them
  # (scripts/setup-run-i386.sh), tens of times slower than native. The unit
  # tests, which exercise the arithmetic, still run; the end-to-end tests and
  # the ones whose time limits assume native speed run in the native stages
  # only (a 512 MiB download through the emulated proxy takes minutes). The
  # end-to-end tests carry the labels any_build, e2e and netns.
  echo "32-bit programs are emulated here: the end-to-end tests and the 4 GiB download are left to the native stages"
  ctest --test-dir build-i686 --output-on-failure -j2 --timeout 300 -LE 'long|any_build|e2e|netns' \
    -E '^(OpenTunnelSimTest|DialTest|SimTransferTest)\.'
  exit 0
fi
ctest --test-dir build-i686 --output-on-failure -j2 --timeout 300 -LE long
ctest --test-dir build-i686 --output-on-failure --timeout 900 -R '^long\.LoadE2E\.DownloadPastFourGiBArrivesIntact$'
