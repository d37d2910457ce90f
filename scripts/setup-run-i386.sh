#!/usr/bin/env bash
# Makes sure this machine can run 32-bit x86 programs: the 32-bit Linux test
# build and Wine's 32-bit loader (the Windows executable's tests) are such
# programs. Some virtual machines run a kernel without 32-bit support, where
# any such program fails with "Exec format error" however it was built. There
# this installs QEMU's user-mode emulator and registers it with the kernel
# (binfmt_misc) for 32-bit x86 ELF programs, so that they run, more slowly, on
# the 64-bit kernel. Needs root for that; safe to run again. Prints one line
# on stderr saying which way 32-bit programs run.
set -euo pipefail

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
log() { echo "setup-run-i386: $*" >&2; }

# The smallest 32-bit x86 ELF program: _exit(0) through int 0x80, 84 bytes,
# needing no compiler or library.
probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\x31\xdb\xb0\x01\xcd\x80\x00\x00\x00\x00\x00\x00' >"$probe"
chmod +x "$probe"
binfmt=/proc/sys/fs/binfmt_misc
if grep -qx enabled "$binfmt/qemu-i386" 2>/dev/null && "$probe" 2>/dev/null; then
  log "32-bit x86 programs run through QEMU's emulator, registered earlier"
  exit 0
fi
if "$probe" 2>/dev/null; then
  log "the kernel runs 32-bit x86 programs itself"
  exit 0
fi

log "the kernel cannot run 32-bit x86 programs: registering QEMU's user-mode emulator for them"
if ! command -v qemu-i386-static >/dev/null; then
  as_root apt-get update >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    qemu-user-static >&2
fi
if [ ! -e "$binfmt/register" ]; then
  as_root mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ -e "$binfmt/qemu-i386" ]; then
  echo 1 | as_root tee "$binfmt/qemu-i386" >/dev/null  # registered, maybe switched off
else
  # Executables and shared objects (PIE) of machine 3 (i386); F opens the
  # emulator now, so that it serves inside chroots and namespaces too.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$(command -v qemu-i386-static):F" | as_root tee "$binfmt/register" >/dev/null
fi
if ! "$probe"; then
  log "32-bit x86 programs still cannot run here"
  exit 1
fi
log "32-bit x86 programs now run through $(command -v qemu-i386-static)"
