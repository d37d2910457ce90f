#!/usr/bin/env bash
# Installs what the 32-bit x86 Linux build (cmake/linux-i686.cmake) needs
# beside the native one: GCC's 32-bit multilib and Debian's i386 packages of
# the libraries we link. They live beside the MinGW toolchain and the 32-bit
# Wine of scripts/setup-windows.sh. Safe to run again.
set -euo pipefail

packages=(g++-multilib libssl-dev:i386 zlib1g-dev:i386 libc-ares-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 file)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
bash "$(dirname "$0")/setup-run-i386.sh"
