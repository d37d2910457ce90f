#!/usr/bin/env bash
# Packs the Windows executable of a cross build into the release zip
# OUT_DIR/kestrel-proxy-VERSION-windows-386.zip and prints the zip's path:
# a stripped copy of BUILD_DIR/kestrel-proxy.exe, a README for Windows users,
# our LICENSE and the license texts of everything the executable links
# statically, taken from their sources as built.
# scripts/release.sh packs the release build with it, scripts/test-windows.sh
# the executable it has tested.
#
# The zip depends on nothing but its inputs: entries in byte order of their
# names, no directory entries, fixed modes, every time SOURCE_DATE_EPOCH (the
# commit's time when unset), and no Unix owner or extra time fields.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(sed -n 's/^project(kestrel_proxy VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "windows-zip: no project VERSION in CMakeLists.txt" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
deps=$(cached KESTREL_WINDOWS_DEPS)
lwip=$(cached LWIP_SOURCE_DIR)
[ -n "$deps" ] && [ -n "$lwip" ] && [ -f "$build/kestrel-proxy.exe" ] ||
  { echo "windows-zip: $build is not a Windows build of kestrel-proxy" >&2; exit 1; }

name=kestrel-proxy-$version-windows-386
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/licenses"
i686-w64-mingw32-strip -o "$stage/kestrel-proxy.exe" "$build/kestrel-proxy.exe"
# Text files with Windows line ends, for Notepad.
crlf() { sed 's/\r$//; s/$/\r/' "$1" > "$2"; }
sed "s/@VERSION@/$version/" "$root/docs/README-windows.txt" > "$work/README.txt"
crlf "$work/README.txt" "$stage/README.txt"
crlf "$root/LICENSE" "$stage/LICENSE.txt"
# What the executable links statically: the cross-built dependencies keep their
# license files (scripts/setup-windows.sh); the rest comes from lwIP's source and
# Debian's copyright files of the MinGW-w64 packages. Boost's license asks for no
# notice in an executable.
licenses=(
  "$deps/licenses/openssl/LICENSE.txt:OpenSSL.txt"
  "$deps/licenses/c-ares/LICENSE.md:c-ares.txt"
  "$lwip/COPYING:lwIP.txt"
  "/usr/share/doc/libz-mingw-w64-dev/copyright:zlib.txt"
  "/usr/share/doc/mingw-w64-i686-dev/copyright:MinGW-w64-runtime.txt"
  "/usr/share/doc/gcc-mingw-w64-base/copyright:GCC-runtime.txt"
)
for entry in "${licenses[@]}"; do
  from=${entry%%:*} to=${entry#*:}
  [ -s "$from" ] || { echo "windows-zip: license text $from not found" >&2; exit 1; }
  crlf "$from" "$stage/licenses/$to"
done

find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/kestrel-proxy.exe"
find "$stage" -exec touch -h -d "@$epoch" {} +
zip=$out/$name.zip
rm -f "$zip"
# zip stores local time: UTC makes it the same for everyone. -X leaves out
# the owner and the extra time fields, -D the directory entries.
(cd "$work" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$zip" -@)
echo "$zip"
