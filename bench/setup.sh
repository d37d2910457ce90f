#!/usr/bin/env bash
# Installs the Debian packages that bench/run.sh needs beyond scripts/setup.sh:
# gnuplot (the throughput plot) and iproute2 (network namespaces for the
# kernel-stack reference point). Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/setup.sh"

packages=(gnuplot-nox iproute2 python3 procps coreutils)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
