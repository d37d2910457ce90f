#!/usr/bin/env bash
# Tests what Windows users get: packs the executable that the Windows stage
# has tested (build-win/) into the release zip with scripts/windows-zip.sh,
# checks the zip's file list, unpacks it and runs the end-to-end login, curl
# through the SOCKS5 port and Ctrl-C against the unpacked, stripped
# kestrel-proxy.exe under Wine. scripts/test-windows-wine.sh runs it with its
# Wine prefix and server; it needs build-win/ (or the Windows build directory given
# as its argument) and the native build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zip=$(bash scripts/windows-zip.sh "${1:-build-win}" "$work/dist")
name=$(basename "$zip" .zip)

listing=$(unzip -Z1 "$zip")
expected="$name/LICENSE.txt
$name/README.txt
$name/kestrel-proxy.exe
$name/licenses/GCC-runtime.txt
$name/licenses/MinGW-w64-runtime.txt
$name/licenses/OpenSSL.txt
$name/licenses/c-ares.txt
$name/licenses/lwIP.txt
$name/licenses/zlib.txt"
if [ "$listing" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$listing") >&2 || true
  echo "$zip: unexpected entries (above: - expected, + found)" >&2
  exit 1
fi

unzip -q "$zip" -d "$work/unpacked"
exe=$work/unpacked/$name/kestrel-proxy.exe
echo "testing the shipped $name.zip: kestrel-proxy.exe, $(stat -c %s "$exe") bytes"
KESTREL_PROXY_EXE=$exe build/tests/e2e/e2e_tests \
  --gtest_filter='ServiceE2E.FetchesPagesThroughTheTunnelAndLogsTheRun:CommandLineE2E.*'
