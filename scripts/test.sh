#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite,
# builds it all again as 32-bit x86 Linux and runs the suite there,
# cross-builds the 32-bit Windows executable and tests it under Wine,
# then builds and runs it again under AddressSanitizer + UndefinedBehaviorSanitizer,
# runs the multi-threaded parts under ThreadSanitizer and every fuzz target for
# a few seconds. The long fault and load tests
# (ctest label "long") are left out; run them with `ctest --test-dir build -L long`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

# Every build below (the Windows and fuzz builds of the scripts it calls
# included) treats compiler warnings in our own code as errors.
export KESTREL_WERROR=ON

echo "== build and test (GCC, release with debug info) (at ${SECONDS} s)"
cmake -S . -B build -G Ninja -DKESTREL_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j2 --timeout 300 -LE long

echo "== 32-bit Linux: the whole suite with a 32-bit size_t, and a download past 4 GiB (at ${SECONDS} s)"
bash scripts/test-linux-i686.sh

echo "== 32-bit Windows: cross-build, then unit and end-to-end tests under Wine (at ${SECONDS} s)"
bash scripts/test-windows.sh

# The sanitizer builds use -O1 (as the sanitizers' own documentation advises)
# and line tables only: reports keep their function names and line numbers,
# and the build takes about a third less time and disk. Without NDEBUG: the
# assertions run here.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1")

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer (at ${SECONDS} s)"
cmake -S . -B build-asan -G Ninja -DKESTREL_SANITIZE=ON \
  -DKESTREL_LONG_TESTS=OFF "${sanitizer_flags[@]}"
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE long

echo "== ThreadSanitizer on the code that runs on several threads (logger, child processes) (at ${SECONDS} s)"
cmake -S . -B build-tsan -G Ninja -DKESTREL_TSAN=ON "${sanitizer_flags[@]}"
cmake --build build-tsan -j"$jobs" --target base_tests test_util_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/base/base_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_util_tests

echo "== fuzz every parser of outside input briefly (Clang, libFuzzer, ASan + UBSan) (at ${SECONDS} s)"
# About five seconds per target; scripts/fuzz.sh with a larger figure fuzzes longer.
bash scripts/fuzz.sh 5

echo "== all tests passed (at ${SECONDS} s)"
