#!/usr/bin/env bash
# The test command's 32-bit Linux stage: builds everything as 32-bit x86
# Linux (cmake/linux-i686.cmake, build-i686/) and runs the test suite there,
# so that every test runs with a 32-bit size_t and long, as the Windows
# executable has them; then one download past 4 GiB through that build's
# proxy (ctest label long_past_4gib), checked byte for byte.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"

setup linux-i686
# Where 32-bit programs are emulated the end-to-end tests are left to the
# native stages (below), so they are not built either.
if host_runs_i386; then e2e=ON; else e2e=OFF; fi
# Release without debug information: this stage is about the width of the
# types, and the build takes half the time of one with it.
cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" \
  -DKESTREL_E2E_TESTS=$e2e -DKESTREL_LONG_TESTS=$e2e >/dev/null
cmake --build build-i686 -j"$jobs"
file build-i686/kestrel-proxy | grep -q 'ELF 32-bit LSB.*Intel 80386' ||
  { echo "build-i686/kestrel-proxy is not a 32-bit x86 executable" >&2; exit 1; }
if ! host_runs_i386; then
  # This kernel cannot run 32-bit programs; QEMU emulates them (setup.sh
  # linux-i686), tens of times slower than native. The unit tests, which
  # exercise the arithmetic, still run; the end-to-end tests and the tests
  # whose time limits assume native speed (label native_speed) run in the
  # native stages only (a 512 MiB download through the emulated proxy takes
  # minutes).
  echo "32-bit programs are emulated here ($KESTREL_HOST_RUNS_I386_WHY): the end-to-end tests," \
    "those timed for native speed and the 4 GiB download are left to the native stages"
  ctest --test-dir build-i686 --output-on-failure -j2 --timeout 300 -LE native_speed
  exit 0
fi
ctest --test-dir build-i686 --output-on-failure -j2 --timeout 300 -LE long
ctest --test-dir build-i686 --output-on-failure --timeout 900 -L past_4gib
