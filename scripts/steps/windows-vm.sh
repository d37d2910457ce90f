#!/usr/bin/env bash
# Runs a command, by default the Windows tests under 32-bit Wine
# (scripts/steps/test-windows-wine.sh build-win), inside an emulated Debian
# amd64 machine, for hosts whose kernel cannot run 32-bit x86 programs: there
# 32-bit Wine cannot start, but the guest's own kernel runs them.
# scripts/release.sh runs the 32-bit executable it is about to ship so. Needs
# the trees that the command uses, built on the host (for the tests:
# build-win/ with its tests and the native build/). Not part of the test
# command: the emulation is tens of times slower than the host.
#
#   windows-vm.sh [COMMAND [ARG...]]
#
# runs COMMAND as root in the checkout inside the guest and exits with its
# status. The guest is QEMU's
# full-system emulator (TCG, no KVM needed) with no network; the checkout and
# /var/cache/kestrel-proxy are shared into it (virtio-9p) at the same absolute
# paths, so build trees, which record absolute paths, work there unchanged.
# The guest's root file system (an ext4 image made with debootstrap from the
# Debian archive this machine's apt uses, with the kernel and initrd taken
# from it) is built once and cached in /var/cache/kestrel-proxy/vm-SUITE-KEY,
# KEY being a hash of the package lists and the guest set-up below; the guest
# writes to a throw-away overlay, never to the image. KESTREL_* variables are
# passed on to the command (KESTREL_TEST_TIME_SCALE is 10 unless set: see
# below). KESTREL_VM_MEMORY (default 6G) and KESTREL_VM_TIMEOUT (default 4h, a
# limit for the whole run) tune the machine. Needs root (debootstrap, and
# shares that keep the guest's file owners).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cache=/var/cache/kestrel-proxy
memory=${KESTREL_VM_MEMORY:-6G}
limit=${KESTREL_VM_TIMEOUT:-4h}
[ $# -gt 0 ] || set -- bash scripts/steps/test-windows-wine.sh build-win

log() { echo "windows-vm: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then
  log "needs root (debootstrap, and 9p shares that keep the guest's file owners)"
  exit 1
fi

# What this script needs on the host.
setup guest >&2

# The guest runs this machine's Debian release, so that the binaries built
# here find the same libraries there.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# What runs in the guest: its kernel; Wine with the 32-bit loader; the
# libraries of the native build (64-bit) and of the 32-bit Linux build;
# ctest; curl, which the end-to-end tests fetch pages with; iproute2 for the
# tests across network namespaces; and what scripts/steps/windows-zip.sh packs the
# zip with (MinGW's strip, the copyright files of the MinGW packages, git for
# the commit's time, zip and unzip).
guest_packages=(linux-image-amd64 kmod iproute2 ca-certificates cmake curl git zip unzip
  wine wine32:i386 libssl3 zlib1g libc-ares2
  libssl3:i386 zlib1g:i386 libc-ares2:i386 libstdc++6:i386
  binutils-mingw-w64-i686 mingw-w64-i686-dev gcc-mingw-w64-base libz-mingw-w64-dev)

# The guest's first process: no init system, nothing runs but the command.
# It mounts the kernel's file systems and the host's shares (the file
# "mounts" of the control share has a line "TAG OPTIONS PATH" for each), runs
# the command file as root with the console as its output, leaves the exit
# status in the control share and powers off. A foreground command lets bash
# reap the orphans that the kernel hands to the first process while it waits.
guest_init() {
  cat <<'EOF'
#!/bin/bash
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
stty -onlcr </dev/console  # the host reads the console as a file
hostname kestrel-vm
ip link set lo up
modprobe -a 9pnet_virtio 9p
mkdir -p /run/control
mount -t 9p -o trans=virtio,version=9p2000.L control /run/control
while read -r tag opts path; do
  mkdir -p "$path" && mount -t 9p -o "$opts" "$tag" "$path"
done </run/control/mounts
echo "kestrel-vm: up $(cut -d' ' -f1 /proc/uptime) s after the kernel's start"
bash /run/control/command </dev/null
echo $? >/run/control/status
kill -KILL -1  # what the command left running
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
}

# Builds the guest's kernel, initrd and root file system image in $1.
build_guest() {
  local dir=$1 rootfs=$1/rootfs mirror sources
  # The Debian archive and suites that this machine's apt uses.
  sources=$(debian_archives)
  mirror=$(debian_archive) || return 1
  log "building the guest from $mirror ($suite) in $dir"
  debootstrap --variant=minbase --arch=amd64 \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg "$suite" "$rootfs" "$mirror" >&2
  awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$rootfs/etc/apt/sources.list"
  mount -t proc proc "$rootfs/proc"
  local rc=0
  {
    chroot "$rootfs" dpkg --add-architecture i386 &&
      chroot "$rootfs" apt-get update >&2 &&
      chroot "$rootfs" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${guest_packages[@]}" >&2 &&
      chroot "$rootfs" apt-get clean &&
      # The initrd loads the root disk's driver by name: nothing in it looks
      # for the devices of a machine without udev.
      printf '%s\n' virtio_pci virtio_blk ext4 >>"$rootfs/etc/initramfs-tools/modules" &&
      chroot "$rootfs" update-initramfs -u -k all >&2
  } || rc=$?
  umount "$rootfs/proc"
  [ "$rc" -eq 0 ] || return "$rc"
  rm -rf "$rootfs"/var/lib/apt/lists/*
  # The guest's own names; debootstrap leaves no /etc/hosts (which `ip netns
  # exec` needs to lay a namespace's hosts file over) and copies this
  # machine's resolver, which the guest, without a network, cannot reach.
  echo kestrel-vm >"$rootfs/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tkestrel-vm\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$rootfs/etc/hosts"
  : >"$rootfs/etc/resolv.conf"
  guest_init >"$rootfs/sbin/kestrel-vm-init"
  chmod 0755 "$rootfs/sbin/kestrel-vm-init"
  cp "$rootfs"/boot/vmlinuz-* "$dir/vmlinuz"
  cp "$rootfs"/boot/initrd.img-* "$dir/initrd.img"
  # An image with 1 GiB to spare; the guest's writes go to an overlay anyway.
  local size=$(($(du -sm "$rootfs" | cut -f1) + 1024))
  mke2fs -q -t ext4 -L kestrel-vm -d "$rootfs" "$dir/root.img" "${size}M"
  rm -rf --one-file-system "$rootfs"
}

key=$( { echo "$suite"; echo "${guest_packages[*]}"; declare -f guest_init build_guest; } |
  sha256sum | cut -c1-16)
guest=$cache/vm-$suite-$key
mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$guest/.complete" ]; then
    start=$SECONDS
    # A build cut short may have left the kernel's file systems mounted in it.
    rm -rf --one-file-system "$guest.partial"
    mkdir -p "$guest.partial"
    build_guest "$guest.partial"
    touch "$guest.partial/.complete"
    rm -rf "$guest"
    mv "$guest.partial" "$guest"
    # Images of other package lists or set-ups are not used again. (A guest
    # running from one keeps its open files.)
    find "$cache" -maxdepth 1 -name "vm-$suite-*" ! -name "vm-$suite-$key*" -exec rm -rf {} +
    log "guest built in $((SECONDS - start)) s: $guest"
  fi
) 9>"$cache/vm-$suite-$key.lock"

# Everything in the guest runs many times slower than here (each start of
# Wine takes seconds), while the end-to-end tests give the programs they
# start limits set for a machine running at its own speed: stretch those
# limits (only the tests' waits; see tests/test_util/child_process.cpp).
export KESTREL_TEST_TIME_SCALE=${KESTREL_TEST_TIME_SCALE:-10}

# The control share: the command, the list of shares, and the exit status.
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
# The shares go through the guest's page cache (cache=loose): without it,
# Wine's loader found part of a test executable's code as zeros (it crashed
# at its first call), though other programs, 32-bit ones too, read the same
# file whole. The cache assumes that nothing on the host changes the trees
# while the guest runs.
opts=trans=virtio,version=9p2000.L,msize=262144,cache=loose
printf '%s %s %s\n' share0 "$opts" "$root" share1 "$opts" "$cache" >"$control/mounts"
{
  echo "cd $(printf %q "$root")"
  while IFS= read -r name; do
    echo "export $name=$(printf %q "${!name}")"
  done < <(compgen -e | grep '^KESTREL_' | grep -v '^KESTREL_VM_' || true)
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$control/command"

share() { echo "local,path=$1,mount_tag=$2,security_model=passthrough,id=$2"; }
# The processor: everything TCG offers but SMAP. QEMU 7.2 pops the frame of
# an IRET that 32-bit user code executes (Wine's return from its system call
# dispatcher does) with the kernel's rights, so with SMAP on, the guest
# kernel sees a supervisor read of a user page and kills the program
# (wineboot died so at once).
log "booting the guest ($memory, 2 processors, emulated) to run: $*"
start=$SECONDS
rc=0
timeout "$limit" qemu-system-x86_64 -accel tcg -cpu max,-smap -smp 2 -m "$memory" \
  -nographic -nic none -no-reboot \
  -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
  -append "root=/dev/vda rw init=/sbin/kestrel-vm-init console=ttyS0 quiet panic=1" \
  -drive "file=$guest/root.img,format=raw,if=virtio,snapshot=on" \
  -virtfs "$(share "$control" control)" \
  -virtfs "$(share "$root" share0)" \
  -virtfs "$(share "$cache" share1)" </dev/null || rc=$?
if [ ! -f "$control/status" ]; then
  log "the guest stopped without the command's status (qemu's status $rc) after $((SECONDS - start)) s:" \
    "it did not boot, or the command did not end within $limit (KESTREL_VM_TIMEOUT)"
  exit 1
fi
status=$(cat "$control/status")
log "the command's status in the guest: $status; the run took $((SECONDS - start)) s"
exit "$status"
