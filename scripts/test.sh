#!/usr/bin/env bash
# The test command: sets up a fresh machine, then runs each stage below and
# prints its duration, and all of them at the end:
#
#   set-up        the Debian packages, lwIP's source and the Windows builds'
#                 cross-built dependencies (scripts/steps/setup.sh)
#   linux         build everything (GCC) and run the whole test suite
#   linux-i686    the same as 32-bit x86 Linux, and a download past 4 GiB
#                 (scripts/steps/test-linux-i686.sh)
#   windows       the 32-bit Windows executable built and checked, and the
#                 Windows program's tests under Wine: of the 32-bit build, or
#                 of the 64-bit one where this kernel cannot run 32-bit
#                 programs (scripts/steps/test-windows.sh)
#   asan          build and run the suite under AddressSanitizer and
#                 UndefinedBehaviorSanitizer
#   tsan          the multi-threaded parts under ThreadSanitizer
#   fuzz          every fuzz target for a few seconds (scripts/fuzz.sh)
#
# The long fault and load tests (ctest label "long") are left out; run them
# with `ctest --test-dir build -L long`. docs/testing.md says what each stage
# runs on which host, and how long it takes.
set -euo pipefail
. "$(dirname "$0")/steps/lib.sh"
cd "$root"

# Every build below (those of the steps included) treats compiler warnings in
# our own code as errors.
export KESTREL_WERROR=ON

if host_runs_i386; then
  echo "== $KESTREL_HOST_RUNS_I386_WHY: the 32-bit builds' tests run natively, those of the" \
    "Windows program under 32-bit Wine"
  windows_targets=(windows-386)
else
  echo "== $KESTREL_HOST_RUNS_I386_WHY: the 32-bit Linux build's unit tests run under QEMU's" \
    "user-mode emulator, and the Windows program's tests from the 64-bit Windows build under 64-bit Wine"
  windows_targets=(windows-386 windows-x64)
fi

linux() {
  cmake -S . -B build -G Ninja -DKESTREL_WERROR=ON
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j2 --timeout 300 -LE long
}

# The sanitizer builds use -O1 (as the sanitizers' own documentation advises)
# and line tables only: reports keep their function names and line numbers,
# and the build takes about a third less time and disk. Without NDEBUG: the
# assertions run here.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=ON
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1")
asan() {
  cmake -S . -B build-asan -G Ninja -DKESTREL_SANITIZE=ON \
    -DKESTREL_LONG_TESTS=OFF "${sanitizer_flags[@]}"
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE long
}
# The code that runs on several threads: the logger and the child processes.
tsan() {
  cmake -S . -B build-tsan -G Ninja -DKESTREL_TSAN=ON "${sanitizer_flags[@]}"
  cmake --build build-tsan -j"$jobs" --target base_tests test_util_tests
  TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/base/base_tests
  TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/test_util_tests
}

stage "set-up (packages, lwIP, the Windows dependencies)" \
  setup native linux-i686 "${windows_targets[@]}"
stage "linux: build and test (GCC, release with debug info)" linux
stage "linux-i686: the suite with a 32-bit size_t, and a download past 4 GiB" \
  bash scripts/steps/test-linux-i686.sh
stage "windows: the 32-bit executable, and the Windows program's tests under Wine" \
  bash scripts/steps/test-windows.sh
stage "asan: build and test under AddressSanitizer + UndefinedBehaviorSanitizer" asan
stage "tsan: ThreadSanitizer on the logger and the child processes" tsan
# About five seconds per target; scripts/fuzz.sh with a larger figure fuzzes longer.
stage "fuzz: every parser of outside input briefly (Clang, libFuzzer, ASan + UBSan)" \
  bash scripts/fuzz.sh 5
stage_summary
echo "== all tests passed"
