#!/usr/bin/env bash
# Sets this machine up for the builds named as targets (the native one when
# none is named), installing Debian packages as needed. Safe to run again.
#
#   setup.sh [TARGET...] [-- PACKAGE...]
#
#   native       the compilers, libraries and tools that the native builds,
#                their tests, the sanitizer and fuzz builds and the demo need,
#                and lwIP's patched source (scripts/steps/fetch-lwip.sh)
#   linux-i686   GCC's 32-bit multilib and Debian's i386 packages of the
#                libraries we link (cmake/linux-i686.cmake); where the kernel
#                cannot run 32-bit x86 programs, QEMU's user-mode emulator is
#                registered for them, so that they run, more slowly
#   windows-386  the MinGW-w64 toolchain for 32-bit Windows and its
#                dependencies cross-built (scripts/steps/build-windows-deps.sh);
#                32-bit Wine too where the kernel runs 32-bit programs
#   windows-x64  the same for 64-bit Windows, with 64-bit Wine
#   release      what scripts/release.sh checks and packs with (lintian, zip)
#   guest        what scripts/steps/windows-vm.sh builds and boots its
#                emulated machine with (QEMU's full-system emulator, debootstrap)
#
# Package names after "--" are installed too (bench/setup.sh passes its own).
# Prints, for each Windows target in the order given, the prefix of its
# cross-built dependencies on standard output; everything else goes to
# standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
exec 3>&1 1>&2

targets=() extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; extra=("$@"); break ;;
    native | linux-i686 | windows-386 | windows-x64 | release | guest) targets+=("$1") ;;
    *) echo "setup: unknown target '$1' (native, linux-i686, windows-386, windows-x64, release, guest)"; exit 2 ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || [ ${#extra[@]} -gt 0 ] || targets=(native)

add_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    as_root apt-get update
  fi
}

# Makes 32-bit x86 programs run where the kernel cannot run them itself
# ("Exec format error", however they were built): QEMU's user-mode emulator,
# registered with the kernel (binfmt_misc) for 32-bit x86 ELF programs.
register_i386_emulator() {
  local binfmt=/proc/sys/fs/binfmt_misc
  if grep -qx enabled "$binfmt/qemu-i386" 2>/dev/null; then
    echo "setup: 32-bit x86 programs run through QEMU's emulator, registered earlier"
    return 0
  fi
  echo "setup: the kernel cannot run 32-bit x86 programs: registering QEMU's user-mode emulator for them"
  install_missing qemu-user-static
  [ -e "$binfmt/register" ] || as_root mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ -e "$binfmt/qemu-i386" ]; then
    echo 1 | as_root tee "$binfmt/qemu-i386" >/dev/null  # registered, but switched off
  else
    # Executables and shared objects (PIE) of machine 3 (i386); F opens the
    # emulator now, so that it serves inside chroots and namespaces too.
    local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-i386:M::$magic:$mask:$(command -v qemu-i386-static):F" | as_root tee "$binfmt/register" >/dev/null
  fi
  if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    echo "setup: 32-bit x86 programs still cannot run here"
    exit 1
  fi
  echo "setup: 32-bit x86 programs now run through $(command -v qemu-i386-static)"
}

# Decided before anything registers the emulator.
host_runs_i386 || true

for target in "${targets[@]}"; do
  echo "setup: $target"
  case "$target" in
    native)
      install_missing build-essential cmake ninja-build clang-14 lld-14 libclang-rt-14-dev \
        libboost1.81-dev libssl-dev zlib1g-dev libc-ares-dev \
        libgtest-dev libgmock-dev libbenchmark-dev \
        dpkg-dev patch curl ca-certificates openssl python3 iproute2 libjs-text-encoding file \
        debian-archive-keyring
      # KESTREL_LWIP_DIR, when set, puts the source elsewhere (then pass it as -DLWIP_SOURCE_DIR).
      bash "$steps/fetch-lwip.sh" ${KESTREL_LWIP_DIR:+"$KESTREL_LWIP_DIR"}
      ;;
    linux-i686)
      add_i386
      install_missing g++-multilib libssl-dev:i386 zlib1g-dev:i386 libc-ares-dev:i386 \
        libgtest-dev:i386 libgmock-dev:i386 file
      # Only where programs cannot run otherwise: an emulator registered
      # serves every 32-bit program of the machine.
      if kernel_runs_i386; then
        echo "setup: 32-bit x86 programs run here"
      else
        register_i386_emulator
      fi
      ;;
    windows-386 | windows-x64)
      if [ "$target" = windows-386 ]; then arch=i686; else arch=x86_64; fi
      packages=(g++-mingw-w64-${arch//_/-}-posix libz-mingw-w64-dev libgtest-dev dpkg-dev perl
        make cmake ninja-build file binutils zip unzip debian-archive-keyring)
      # Wine for the tests: 64-bit Wine runs on any x86-64 kernel; 32-bit
      # Wine's loader is a 32-bit program, which only a kernel that runs
      # those starts (it does not get through its first start under QEMU's
      # user-mode emulator).
      if [ "$target" = windows-x64 ]; then
        packages+=(wine wine64)
      elif host_runs_i386; then
        add_i386
        packages+=(wine wine32:i386)
      fi
      install_missing "${packages[@]}"
      bash "$steps/build-windows-deps.sh" "$arch" >&3
      ;;
    release) install_missing lintian zip unzip dpkg-dev ;;
    guest) install_missing qemu-system-x86 debootstrap e2fsprogs debian-archive-keyring ;;
  esac
done
[ ${#extra[@]} -eq 0 ] || install_missing "${extra[@]}"
