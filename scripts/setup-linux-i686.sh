#!/usr/bin/env bash
# Installs what the 32-bit x86 Linux build (cmake/linux-i686.cmake) needs
# beside the native one: GCC's 32-bit multilib and Debian's i386 packages of
# the libraries we link, through scripts/setup.sh. They live beside the MinGW
# toolchain and the 32-bit Wine of scripts/setup-windows.sh. Then makes sure
# 32-bit programs can run here (scripts/setup-run-i386.sh). Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  as_root apt-get update
fi
bash "$root/scripts/setup.sh" g++-multilib libssl-dev:i386 zlib1g-dev:i386 libc-ares-dev:i386 \
  libgtest-dev:i386 libgmock-dev:i386 file
bash "$root/scripts/setup-run-i386.sh"
