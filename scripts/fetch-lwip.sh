#!/usr/bin/env bash
# Fetches and unpacks lwIP 2.2.1 from Debian 13 (trixie)'s source package into $1.
# It uses a private apt configuration whose deb-src entry is derived from the
# machine's own apt sources; the system's apt configuration is never touched.
set -euo pipefail

dest=${1:?usage: fetch-lwip.sh DEST}
if [ -f "$dest/src/Filelists.cmake" ]; then
  exit 0
fi

# The archive URI the machine already uses for Debian's main suite.
uri=$( { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } \
  | grep -E '^(URIs:|deb )' | grep -v security | head -n 1 \
  | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}' || true)
if [ -z "$uri" ]; then
  echo "fetch-lwip: no Debian archive found in the machine's apt sources" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc/preferences.d" "$work/etc/sources.list.d"
cat > "$work/etc/sources.list" <<SRC
deb-src [trusted=yes] $uri trixie main
SRC
opts=(
  -o Dir::Etc::SourceList="$work/etc/sources.list"
  -o Dir::Etc::SourceParts="$work/etc/sources.list.d"
  -o Dir::Etc::Preferences="$work/etc/preferences"
  -o Dir::Etc::PreferencesParts="$work/etc/preferences.d"
  -o Dir::State::Lists="$work/lists"
  -o Dir::Cache="$work/cache"
  -o Dir::State::Status=/var/lib/dpkg/status
  -o APT::Sandbox::User=root
)
apt-get "${opts[@]}" update >&2
(cd "$work" && apt-get "${opts[@]}" source --download-only lwip=2.2.1* >&2 || apt-get "${opts[@]}" source --download-only lwip >&2)

orig=$(ls "$work"/lwip_*.orig.tar.* | head -n 1)
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1
if [ ! -f "$dest/src/Filelists.cmake" ]; then
  echo "fetch-lwip: unpacked source has no src/Filelists.cmake" >&2
  exit 1
fi
echo "lwIP source ready in $dest" >&2
