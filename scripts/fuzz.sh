#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from the seed corpus in fuzz/corpus.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Inputs that the fuzzers find interesting collect in build-fuzz/corpus/<target>
# (the committed seeds stay untouched); crashes, leaks and hangs are written to
# build-fuzz/findings/ and make the script fail.
set -euo pipefail
. "$(dirname "$0")/steps/lib.sh"
cd "$root"
seconds=${1:-60}
shift || true
build=${KESTREL_FUZZ_BUILD:-$root/build-fuzz}
setup native
# LWIP_SOURCE_DIR, when set, overrides where the build finds lwIP's source.
lwip_args=()
if [ -n "${LWIP_SOURCE_DIR:-}" ]; then
  lwip_args=(-DLWIP_SOURCE_DIR="$LWIP_SOURCE_DIR")
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls fuzz/corpus))
fi

# -O1 without full debug information keeps the build small; line tables are
# enough for symbolised reports. Without NDEBUG: the assertions run too.
# KESTREL_WERROR=ON (the test command sets it) makes warnings errors.
cmake -S . -B "$build" -G Ninja "${lwip_args[@]}" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -gline-tables-only" \
  >/dev/null
cmake --build "$build" -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

mkdir -p "$build/findings"
failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/findings/$t.log"
  echo "== fuzz $t for ${seconds}s"
  # Frames and portal responses need room for long inputs. Entropic input
  # scheduling is off: with the many coverage features of the Asio and Beast
  # code, libFuzzer 14 spends most of its time keeping its frequencies.
  max_len=4096
  case "$t" in tunnel_frames|portal_login) max_len=70000 ;; esac
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/fuzz_$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 -print_funcs=0 -entropic=0 \
      -artifact_prefix="$build/findings/$t-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$t: ${runs:-?} runs in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs")
  else
    failed+=("$t")
    summary+=("$t: FAILED, see $log")
    tail -n 60 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
