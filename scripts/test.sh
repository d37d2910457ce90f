#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite,
# then builds and runs it again under AddressSanitizer + UndefinedBehaviorSanitizer,
# runs the multi-threaded parts under ThreadSanitizer and every fuzz target for
# a few seconds. The long fault and load tests
# (ctest label "long") are left out; run them with `ctest --test-dir build -L long`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh
lwip="$root/build/_deps/lwip"

echo "== build and test (GCC, release with debug info)"
cmake -S . -B build -G Ninja -DLWIP_SOURCE_DIR="$lwip"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j2 --timeout 300 -LE long

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DLWIP_SOURCE_DIR="$lwip" -DKESTREL_SANITIZE=ON \
  -DKESTREL_LONG_TESTS=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE long

echo "== ThreadSanitizer on the code that runs on several threads (logger, child processes)"
cmake -S . -B build-tsan -G Ninja -DLWIP_SOURCE_DIR="$lwip" -DKESTREL_TSAN=ON
cmake --build build-tsan -j"$jobs" --target base_tests test_util_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/base/base_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_util_tests

echo "== fuzz every parser of outside input briefly (Clang, libFuzzer, ASan + UBSan)"
# About five seconds per target; scripts/fuzz.sh with a larger figure fuzzes longer.
LWIP_SOURCE_DIR="$lwip" bash scripts/fuzz.sh 5

echo "== all tests passed"
