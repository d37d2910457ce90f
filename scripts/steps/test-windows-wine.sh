#!/usr/bin/env bash
# Runs a Windows build's tests under Wine, against trees built already:
#
#   test-windows-wine.sh BUILD_DIR [ZIP]
#
# the unit tests of BUILD_DIR (each binary under Wine, the toolchain file's
# emulator); then the release zip ZIP (by default packed from BUILD_DIR with
# scripts/steps/windows-zip.sh), whose file list is checked and which is
# unpacked; then the end-to-end tests that any build must pass (ctest label
# any_build) from the native build in build/, against the unpacked, stripped
# kestrel-proxy.exe under Wine with the simulator native: what users get.
# The Wine is the executable's own: 32-bit Wine for the 32-bit build, 64-bit
# Wine for the 64-bit one. scripts/steps/test-windows.sh runs this on the host;
# scripts/release.sh runs it in an emulated machine
# (scripts/steps/windows-vm.sh) where the host cannot run 32-bit programs.
# Never asserts time limits or throughput: Wine is not the platform's speed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"
fail() { echo "test-windows-wine: $*" >&2; exit 1; }

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [ZIP]" >&2; exit 2; }
build=$(cd "$1" && pwd)
exe=$build/kestrel-proxy.exe
for need in "$exe" build/tests/e2e/e2e_tests; do
  [ -e "$need" ] || fail "$need is missing (scripts/steps/test-windows.sh builds both)"
done
arch=$(pe_machine "$exe")

# The Wine that runs this executable, and a private prefix of its kind; the
# server stays up for the whole step.
if [ "$arch" = amd64 ]; then
  loader=/usr/lib/wine/wine64
  [ -x "$loader" ] || fail "64-bit Wine is missing ($loader): install the Debian package wine64" \
    "(bash scripts/steps/setup.sh windows-x64 does)"
  export WINEARCH=win64
else
  loader=/usr/lib/wine/wine
  [ -x "$loader" ] || fail "32-bit Wine is missing ($loader): install the Debian package wine32:i386" \
    "(bash scripts/steps/setup.sh windows-386 does, on a host whose kernel runs 32-bit programs)"
  export WINEARCH=win32
fi
export WINEPREFIX=$build/wine WINEDEBUG=-all
# Wine hands the environment and command line to Windows programs in the
# locale's character set: UTF-8, so that non-ASCII text arrives intact.
export LC_ALL=C.UTF-8
echo "== $("$loader" --version 2>/dev/null || echo Wine) ($WINEARCH) runs $exe"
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
  "$loader" wineboot -i >"$build/wineboot.log" 2>&1 ||
    { cat "$build/wineboot.log" >&2; fail "Wine could not create its prefix $WINEPREFIX (above);" \
      "remove it (rm -rf $WINEPREFIX) and check that Wine starts"; }
fi
# A server already running (wineboot leaves one up for a while) makes this
# fail; that one serves as well.
wineserver -p >/dev/null 2>&1 || true
# The server saves the registry as it goes; wait for that before returning.
trap 'wineserver -k || true; wineserver -w || true' EXIT
# The first start loads everything; a prefix that Wine cannot use (made for
# the other Wine, or damaged) fails here, before any test. Its output goes to
# a file: the Wine services it starts keep what they inherit open.
if ! "$loader" "$exe" -h >"$build/wine-start.log" 2>&1 || ! grep -q '^Usage of ' "$build/wine-start.log"; then
  tail -n 20 "$build/wine-start.log" >&2
  fail "Wine does not start $exe -h in the prefix $WINEPREFIX (above): remove the prefix" \
    "(rm -rf $WINEPREFIX) and run again, and check that $loader runs"
fi

echo "== the Windows unit tests under Wine (at ${SECONDS} s)"
ctest --test-dir "$build" --output-on-failure --timeout 600

# What users get: the release zip, its file list, unpacked.
work=$(mktemp -d)
trap 'rm -rf "$work"; wineserver -k || true; wineserver -w || true' EXIT
zip=${2:-$(bash "$steps/windows-zip.sh" "$build" "$work/dist")}
check_windows_zip "$zip"
name=$(basename "$zip" .zip)
unzip -q "$zip" -d "$work/unpacked"
shipped=$work/unpacked/$name/kestrel-proxy.exe
[ "$(pe_machine "$shipped")" = "$arch" ] || fail "$zip holds an executable for another machine than $exe"

echo "== the end-to-end tests (label any_build) against the shipped $name.zip's" \
  "kestrel-proxy.exe, $(stat -c %s "$shipped") bytes, under Wine (at ${SECONDS} s)"
KESTREL_PROXY_EXE=$shipped ctest --test-dir build --output-on-failure -L any_build
echo "== the tests under Wine passed (at ${SECONDS} s)"
