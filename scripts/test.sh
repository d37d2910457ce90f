#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite,
# then builds and runs it again under AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs every fuzz target for a few seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh
lwip="$root/build/_deps/lwip"

echo "== build and test (GCC, release with debug info)"
cmake -S . -B build -G Ninja -DLWIP_SOURCE_DIR="$lwip"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j2 --timeout 300

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DLWIP_SOURCE_DIR="$lwip" -DKESTREL_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 600

echo "== fuzz every parser of outside input briefly (Clang, libFuzzer, ASan + UBSan)"
# About five seconds per target; scripts/fuzz.sh with a larger figure fuzzes longer.
LWIP_SOURCE_DIR="$lwip" bash scripts/fuzz.sh 5

echo "== all tests passed"
