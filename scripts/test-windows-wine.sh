#!/usr/bin/env bash
# Runs the Windows stage's tests under Wine against trees built already: the
# unit tests of build-win/ (each binary under Wine, the toolchain file's
# emulator), the end-to-end tests of the native build/ (label any_build)
# against `wine build-win/kestrel-proxy.exe` with the simulator native, and
# the shipped zip's executable (scripts/test-windows-zip.sh).
# scripts/test-windows.sh runs this after building and checking the
# executable where Wine starts; scripts/test-windows-vm.sh runs it inside a
# virtual machine for machines whose kernel cannot run 32-bit programs. Never
# asserts time limits or throughput: Wine is not the platform's speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exe=$root/build-win/kestrel-proxy.exe
for need in "$exe" build/tests/e2e/e2e_tests; do
  [ -e "$need" ] || { echo "test-windows-wine: $need is missing (run scripts/test-windows.sh)" >&2; exit 1; }
done

# A private Wine prefix; the server stays up for the whole stage.
export WINEPREFIX=$root/build-win/wine WINEARCH=win32 WINEDEBUG=-all
# Wine hands the environment and command line to Windows programs in the
# locale's character set: UTF-8, so that non-ASCII text arrives intact.
export LC_ALL=C.UTF-8
# A prefix whose registry never reached the disk whole (a machine stopped
# while the Wine server was saving it) has empty .reg files: without the
# registry's crypto providers OpenSSL finds no entropy and every TLS test
# fails. Such a prefix is made anew.
if [ -f "$WINEPREFIX/system.reg" ] && ! grep -q '^WINE REGISTRY' "$WINEPREFIX/system.reg"; then
  echo "== the Wine prefix $WINEPREFIX has no valid registry; making it anew"
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi
# A server already running (wineboot leaves one up for a while) makes this
# fail; that one serves as well.
wineserver -p 2>/dev/null || true
# The server saves the registry as it goes; wait for that before returning.
trap 'wineserver -k || true; wineserver -w || true' EXIT
wine "$exe" -h >/dev/null 2>&1 || true  # warm-up: the first start loads everything

echo "== the Windows unit tests under Wine (at ${SECONDS} s)"
ctest --test-dir build-win --output-on-failure --timeout 600

# The end-to-end tests that apply to any build (ctest label any_build), from
# the native build, against the Windows executable. The fault and load tests
# stay native (they measure the host's limits).
echo "== the end-to-end tests against wine kestrel-proxy.exe (at ${SECONDS} s)"
KESTREL_PROXY_EXE=$exe ctest --test-dir build --output-on-failure -L any_build

# What users get: the release zip made from the executable tested above,
# unpacked and run through login, curl and Ctrl-C.
echo "== the shipped zip (at ${SECONDS} s)"
bash scripts/test-windows-zip.sh
echo "== the tests under Wine passed (at ${SECONDS} s)"
