#!/usr/bin/env bash
# Fetches lwIP 2.2.1 from Debian 13 (trixie)'s source package and unpacks it
# into a fixed place outside any build tree, where cmake/lwip.cmake looks for it:
#   /var/cache/kestrel-proxy/lwip-2.2.1          when run as root
#   ${XDG_CACHE_HOME:-~/.cache}/kestrel-proxy/lwip-2.2.1   otherwise
#
#   fetch-lwip.sh [DEST]                   fetch through apt (DEST overrides the place)
#   fetch-lwip.sh --tarball FILE [DEST]    unpack a tarball already at hand
#
# apt runs with a private configuration (scripts/fetch-debian-source.sh) whose
# deb-src entry is derived from the machine's own apt sources and checked
# against the Debian archive keyring; the system's apt configuration is never
# touched. Whatever the tarball's origin, it must match the SHA-256 pinned
# below, or nothing is unpacked.
set -euo pipefail

lwip_version=2.2.1
lwip_sha256=83729c274c499d3348e9fbbe043a3113f3fa8953e7efddc7c21c7fcbb1f2b7b1

tarball=
if [ "${1:-}" = --tarball ]; then
  tarball=${2:?usage: fetch-lwip.sh --tarball FILE [DEST]}
  shift 2
fi
if [ "$(id -u)" -eq 0 ]; then
  default_dest=/var/cache/kestrel-proxy/lwip-$lwip_version
else
  default_dest=${XDG_CACHE_HOME:-$HOME/.cache}/kestrel-proxy/lwip-$lwip_version
fi
dest=${1:-$default_dest}
stamp="$dest/.kestrel-sha256"

# A source tree unpacked from the pinned tarball is kept.
if [ -f "$dest/src/Filelists.cmake" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$lwip_sha256" ]; then
  echo "lwIP source ready in $dest" >&2
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$tarball" ]; then
  bash "$(dirname "$0")/fetch-debian-source.sh" "$work/download" trixie lwip
  tarball=$(ls "$work"/download/lwip_*.orig.tar.* | head -n 1)
fi

actual=$(sha256sum "$tarball" | awk '{print $1}')
if [ "$actual" != "$lwip_sha256" ]; then
  echo "fetch-lwip: $tarball has SHA-256 $actual, but lwIP $lwip_version's source must have" \
    "$lwip_sha256; refusing to use it" >&2
  exit 1
fi

mkdir -p "$work/src"
tar -xf "$tarball" -C "$work/src" --strip-components=1
if [ ! -f "$work/src/src/Filelists.cmake" ]; then
  echo "fetch-lwip: unpacked source has no src/Filelists.cmake" >&2
  exit 1
fi
echo "$lwip_sha256" > "$work/src/.kestrel-sha256"
# Replace the tree whole, so an interrupted run never leaves half a tree behind.
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/src" "$dest"
echo "lwIP source ready in $dest" >&2
