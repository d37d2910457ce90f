#!/usr/bin/env bash
# Builds the release artifacts into dist/:
#   kestrel-proxy-VERSION-windows-386.zip   the 32-bit Windows executable, a README
#       for Windows users, our LICENSE and the license texts of everything the
#       executable links statically (scripts/steps/windows-zip.sh);
#   kestrel-proxy_VERSION_ARCH.deb           the Linux build with its man page,
#       checked by scripts/steps/check-deb.sh (fields, contents, lintian);
#   SHA256SUMS                               the SHA-256 of both, for sha256sum -c.
# Sets the machine up first (safe to rerun).
#
# Before anything reaches dist/, the 32-bit executable in the zip runs: the
# Windows unit tests (the windows-386 build with its tests, build-win/), the
# end-to-end tests that any build must pass and the zip's own test
# (scripts/steps/test-windows-wine.sh), under 32-bit Wine. Where this
# machine's kernel cannot run 32-bit programs, they run in an emulated
# machine (scripts/steps/windows-vm.sh, QEMU without KVM: 10 to 15 minutes).
# If they fail, or that machine does not start, dist/ stays as it was.
#
# The same commit gives the same bytes, wherever the checkout is: every time
# in the artifacts is SOURCE_DATE_EPOCH, the commit's time unless set, and no
# build path is recorded (KESTREL_REPRODUCIBLE). scripts/check-reproducible.sh
# builds a commit twice and compares.
set -euo pipefail
# CPack gives the package's directories the modes the builder's umask leaves;
# its file times are SOURCE_DATE_EPOCH.
umask 022
. "$(dirname "$0")/steps/lib.sh"
cd "$root"
fail() { echo "release: $*; dist/ is left as it was" >&2; exit 1; }

version=$(project_version)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "release: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

if host_runs_i386; then
  guest=()
else
  guest=(guest)
fi
stage "set-up" setup native release windows-386 "${guest[@]}"

# Everything goes to a staging folder first; dist/ gets it whole at the end.
staged=$root/build-release/dist
rm -rf "$staged"
mkdir -p "$staged"

debian_package() {
  cmake -S . -B build-release -G Ninja -DKESTREL_TESTS=OFF -DKESTREL_REPRODUCIBLE=ON \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
  cmake --build build-release -j"$jobs" --target kestrel-proxy kestrel_man_page
  rm -rf build-release/package
  (cd build-release && cpack -G DEB -B "$root/build-release/package")
  deb=$(ls build-release/package/kestrel-proxy_"$version"_*.deb)
  bash "$steps/check-deb.sh" "$deb"
  cp "$deb" "$staged/"
}
stage "the Debian package" debian_package

windows_zip() {
  KESTREL_WINDOWS_DEPS=$KESTREL_WINDOWS_DEPS_386 cmake --preset windows-386 -B build-win-release \
    -DKESTREL_TESTS=OFF -DKESTREL_REPRODUCIBLE=ON
  cmake --build build-win-release -j"$jobs" --target kestrel-proxy
  zip=$(bash "$steps/windows-zip.sh" build-win-release "$staged")
}
stage "the Windows zip" windows_zip

# The trees the tests need: the Windows unit tests of the same source and
# the native end-to-end driver with the simulator (those of the test
# command, brought up to date, where it ran in this checkout).
test_trees() {
  KESTREL_WINDOWS_DEPS=$KESTREL_WINDOWS_DEPS_386 cmake --preset windows-386 -DKESTREL_TESTS=ON >/dev/null
  cmake --build build-win -j"$jobs"
  native_e2e_build
}
stage "the trees of the 32-bit executable's tests" test_trees

windows_tests() {
  local wine_test=(bash scripts/steps/test-windows-wine.sh build-win "$zip")
  if host_runs_i386; then
    "${wine_test[@]}" || fail "the 32-bit executable failed its tests under Wine (above)"
  else
    echo "$KESTREL_HOST_RUNS_I386_WHY: the tests run in an emulated machine"
    bash "$steps/windows-vm.sh" "${wine_test[@]}" ||
      fail "the 32-bit executable's tests in the emulated machine failed, or the machine did not run them (above)"
  fi
}
stage "the 32-bit executable in the zip, under 32-bit Wine" windows_tests

(cd "$staged" && sha256sum "$(basename "$zip")" "$(basename "$deb")" > SHA256SUMS)
rm -rf dist
mv "$staged" dist
echo "== release artifacts in dist/"
cat dist/SHA256SUMS
stage_summary
