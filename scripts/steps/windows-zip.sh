#!/usr/bin/env bash
# Packs the Windows executable of a cross build into the release zip
# OUT_DIR/kestrel-proxy-VERSION-windows-ARCH.zip and prints the zip's path:
# a stripped copy of BUILD_DIR/kestrel-proxy.exe, a README for Windows users,
# our LICENSE and the license texts of everything the executable links
# statically, taken from their sources as built. ARCH is 386 for the 32-bit
# build (what a release ships) and amd64 for the 64-bit one (which the tests
# pack the same way where 32-bit Wine cannot run). scripts/release.sh packs
# the release build with it, scripts/steps/test-windows-wine.sh the build it
# has tested.
#
# The zip depends on nothing but its inputs: entries in byte order of their
# names, no directory entries, fixed modes, every time SOURCE_DATE_EPOCH (the
# commit's time when unset), and no Unix owner or extra time fields.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(project_version)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
deps=$(cached KESTREL_WINDOWS_DEPS)
lwip=$(cached LWIP_SOURCE_DIR)
[ -n "$deps" ] && [ -n "$lwip" ] && [ -f "$build/kestrel-proxy.exe" ] ||
  { echo "windows-zip: $build is not a Windows build of kestrel-proxy" >&2; exit 1; }
arch=$(pe_machine "$build/kestrel-proxy.exe")
case "$arch" in
  386) host=i686-w64-mingw32 runtime=mingw-w64-i686-dev ;;
  amd64) host=x86_64-w64-mingw32 runtime=mingw-w64-x86-64-dev ;;
esac

name=kestrel-proxy-$version-windows-$arch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/licenses"
$host-strip -o "$stage/kestrel-proxy.exe" "$build/kestrel-proxy.exe"
# Text files with Windows line ends, for Notepad.
crlf() { sed 's/\r$//; s/$/\r/' "$1" > "$2"; }
sed "s/@VERSION@/$version/" "$root/docs/README-windows.txt" > "$work/README.txt"
crlf "$work/README.txt" "$stage/README.txt"
crlf "$root/LICENSE" "$stage/LICENSE.txt"
# What the executable links statically: the cross-built dependencies keep their
# license files (scripts/steps/build-windows-deps.sh); the rest comes from lwIP's
# source and Debian's copyright files of the MinGW-w64 packages. Boost's license
# asks for no notice in an executable.
licenses=(
  "$deps/licenses/openssl/LICENSE.txt:OpenSSL.txt"
  "$deps/licenses/c-ares/LICENSE.md:c-ares.txt"
  "$lwip/COPYING:lwIP.txt"
  "/usr/share/doc/libz-mingw-w64-dev/copyright:zlib.txt"
  "/usr/share/doc/$runtime/copyright:MinGW-w64-runtime.txt"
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
