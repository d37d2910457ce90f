#!/usr/bin/env bash
# Builds the release artifacts into dist/:
#   kestrel-proxy-VERSION-windows-386.zip   the 32-bit Windows executable, a README
#       for Windows users, our LICENSE and the license texts of everything the
#       executable links statically, taken from their sources as built;
#   kestrel-proxy_VERSION_ARCH.deb           the Linux build with its man page.
# Runs scripts/setup.sh and scripts/setup-windows.sh first (both safe to rerun).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

version=$(sed -n 's/^project(kestrel_proxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project VERSION in CMakeLists.txt" >&2; exit 1; }
mkdir -p dist

bash scripts/setup.sh
deps=$(bash scripts/setup-windows.sh)

echo "== the Debian package (at ${SECONDS} s)"
cmake -S . -B build-release -G Ninja -DKESTREL_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build-release -j"$jobs" --target kestrel-proxy kestrel_man_page
(cd build-release && cpack -G DEB -B "$root/build-release/package")
deb=$(ls build-release/package/kestrel-proxy_"$version"_*.deb)
cp "$deb" dist/

echo "== the Windows zip (at ${SECONDS} s)"
KESTREL_WINDOWS_DEPS=$deps cmake --preset windows-386 -B build-win-release -DKESTREL_TESTS=OFF
cmake --build build-win-release -j"$jobs" --target kestrel-proxy
lwip=$(sed -n 's/^LWIP_SOURCE_DIR:PATH=//p' build-win-release/CMakeCache.txt)

name=kestrel-proxy-$version-windows-386
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/licenses"
i686-w64-mingw32-strip -o "$stage/kestrel-proxy.exe" build-win-release/kestrel-proxy.exe
# Text files with Windows line ends, for Notepad.
crlf() { sed 's/\r$//; s/$/\r/' "$1" > "$2"; }
sed "s/@VERSION@/$version/" docs/README-windows.txt > "$work/README.txt"
crlf "$work/README.txt" "$stage/README.txt"
crlf LICENSE "$stage/LICENSE.txt"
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
  [ -s "$from" ] || { echo "release: license text $from not found" >&2; exit 1; }
  crlf "$from" "$stage/licenses/$to"
done
rm -f "dist/$name.zip"
(cd "$work" && cmake -E tar cf "$root/dist/$name.zip" --format=zip "$name")

echo "== release artifacts (at ${SECONDS} s)"
ls -l "dist/$name.zip" "dist/$(basename "$deb")"
