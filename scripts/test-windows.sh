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
grep -qi 'large address aware' <<<"$headers" || { echo "not large-address-aware" >&2; exit 1; }
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|iphlpapi|msvcrt|mswsock|shell32|user32|ws2_32)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
if echo "$imports" | grep -Evq "$system_dlls"; then
  echo "kestrel-proxy.exe imports DLLs beyond Windows' own:" $(echo "$imports" | grep -Ev "$system_dlls") >&2
  exit 1
fi
echo "kestrel-proxy.exe: PE32 i386 console executable, $(stat -c %s "$exe") bytes, imports" $imports

# Wine's loader is a 32-bit x86 Linux program. Where the kernel cannot run
# those itself, scripts/setup-run-i386.sh has QEMU's user-mode emulator run
# them; Wine does not get through its first start that way (wineboot was
# still not done after 15 minutes). There the executable is built and checked
# above, and its run under Wine is skipped; the 32-bit Linux stage still runs
# every test with 32-bit types, and scripts/test-windows-vm.sh runs the part
# skipped here inside an emulated machine (too slow for the test command).
if grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
  echo "SKIPPED: running the Windows tests under Wine: this machine's kernel cannot run 32-bit x86 programs, and Wine does not start under emulation (scripts/test-windows-vm.sh runs them in a virtual machine)"
  exit 0
fi

# The tests under Wine, against the trees built above.
bash scripts/test-windows-wine.sh
