#!/usr/bin/env bash
# Cross-builds the 32-bit Windows executable and the unit tests that build for
# Windows, runs those under Wine, checks the executable's form, and runs the
# end-to-end tests against `wine kestrel-proxy.exe` with the native simulator.
# Needs the native build in build/ (the simulator and the end-to-end driver);
# scripts/test.sh runs this after that build. Never asserts time limits or
# throughput: Wine is not the platform's speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

deps=$(bash scripts/setup-windows.sh)
export KESTREL_WINDOWS_DEPS=$deps
# KESTREL_WERROR=ON (the test command sets it) makes warnings errors.
cmake --preset windows-386 -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" >/dev/null
cmake --build build-win -j"$jobs"

exe=$root/build-win/kestrel-proxy.exe
# One PE32 console executable for i386 that imports only Windows' own DLLs.
headers=$(objdump -f -p "$exe")
grep -q 'file format pei-i386' <<<"$headers" || { echo "not a PE32 i386 executable" >&2; exit 1; }
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || { echo "not a console executable" >&2; exit 1; }
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|iphlpapi|msvcrt|mswsock|shell32|user32|ws2_32)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
if echo "$imports" | grep -Evq "$system_dlls"; then
  echo "kestrel-proxy.exe imports DLLs beyond Windows' own:" $(echo "$imports" | grep -Ev "$system_dlls") >&2
  exit 1
fi
echo "kestrel-proxy.exe: PE32 i386 console executable, $(stat -c %s "$exe") bytes, imports" $imports

# A private Wine prefix; the server stays up for the whole stage.
export WINEPREFIX=$root/build-win/wine WINEARCH=win32 WINEDEBUG=-all
# Wine hands the environment and command line to Windows programs in the
# locale's character set: UTF-8, so that non-ASCII text arrives intact.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi
# A server already running (wineboot leaves one up for a while) makes this
# fail; that one serves as well.
wineserver -p 2>/dev/null || true
trap 'wineserver -k || true' EXIT
wine "$exe" -h >/dev/null 2>&1 || true  # warm-up: the first start loads everything

ctest --test-dir build-win --output-on-failure --timeout 600

# The end-to-end tests that apply to any build, against the Windows one. The
# fault and load tests stay native (they measure the host's limits).
KESTREL_PROXY_EXE=$exe build/tests/e2e/e2e_tests \
  --gtest_filter='CommandLineE2E.*:ServiceE2E.*:SecurityE2E.*:TrustedGateway.*'

# What users get: the release zip made from the executable tested above,
# unpacked and run through login, curl and Ctrl-C.
bash scripts/test-windows-zip.sh
