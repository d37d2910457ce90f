#!/usr/bin/env bash
# Builds the release artifacts into dist/:
#   kestrel-proxy-VERSION-windows-386.zip   the 32-bit Windows executable, a README
#       for Windows users, our LICENSE and the license texts of everything the
#       executable links statically (scripts/windows-zip.sh);
#   kestrel-proxy_VERSION_ARCH.deb           the Linux build with its man page,
#       checked by scripts/check-deb.sh (fields, contents, lintian);
#   SHA256SUMS                               the SHA-256 of both, for sha256sum -c.
# Runs scripts/setup.sh and scripts/setup-windows.sh first (both safe to rerun).
#
# The same commit gives the same bytes, wherever the checkout is: every time
# in the artifacts is SOURCE_DATE_EPOCH, the commit's time unless set, and no
# build path is recorded (KESTREL_REPRODUCIBLE). scripts/check-reproducible.sh
# builds a commit twice and compares.
set -euo pipefail
# CPack gives the package's directories the modes the builder's umask leaves;
# its file times are SOURCE_DATE_EPOCH.
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

version=$(sed -n 's/^project(kestrel_proxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project VERSION in CMakeLists.txt" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "release: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
mkdir -p dist

bash scripts/setup.sh lintian zip
deps=$(bash scripts/setup-windows.sh)

echo "== the Debian package (at ${SECONDS} s)"
cmake -S . -B build-release -G Ninja -DKESTREL_TESTS=OFF -DKESTREL_REPRODUCIBLE=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build-release -j"$jobs" --target kestrel-proxy kestrel_man_page
rm -rf build-release/package
(cd build-release && cpack -G DEB -B "$root/build-release/package")
deb=$(ls build-release/package/kestrel-proxy_"$version"_*.deb)
bash scripts/check-deb.sh "$deb"
cp "$deb" dist/

echo "== the Windows zip (at ${SECONDS} s)"
KESTREL_WINDOWS_DEPS=$deps cmake --preset windows-386 -B build-win-release -DKESTREL_TESTS=OFF \
  -DKESTREL_REPRODUCIBLE=ON
cmake --build build-win-release -j"$jobs" --target kestrel-proxy
zip=$(bash scripts/windows-zip.sh build-win-release dist)

echo "== release artifacts (at ${SECONDS} s)"
(cd dist && sha256sum "$(basename "$zip")" "$(basename "$deb")" > SHA256SUMS && cat SHA256SUMS)
