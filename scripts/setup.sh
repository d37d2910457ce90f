#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need, then
# fetches lwIP's source (Debian 13's package) into the fixed place that the
# build finds by itself (see scripts/fetch-lwip.sh). Safe to run again.
# Extra package names given as arguments are installed too (bench/setup.sh does so).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build clang-14 lld-14 libclang-rt-14-dev
  libboost1.81-dev libssl-dev zlib1g-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev patch curl ca-certificates openssl python3 iproute2 libjs-text-encoding
  "$@"
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# KESTREL_LWIP_DIR, when set, puts the source elsewhere (then pass it as -DLWIP_SOURCE_DIR).
"$root/scripts/fetch-lwip.sh" ${KESTREL_LWIP_DIR:+"$KESTREL_LWIP_DIR"}
