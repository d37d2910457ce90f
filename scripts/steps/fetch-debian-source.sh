#!/usr/bin/env bash
# Downloads Debian source packages (without unpacking them) through a private
# apt configuration: the deb-src entries use the archive URI the machine's own
# apt sources already name and are checked against the Debian archive keyring.
# The system's apt configuration, lists and cache are never touched.
#
#   fetch-debian-source.sh DIR SUITE[,SUITE...] PACKAGE[=VERSION]...
#
# The source files land in DIR; everything is logged to stderr.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dir=${1:?usage: fetch-debian-source.sh DIR SUITE[,SUITE...] PACKAGE...}
suites=${2:?usage: fetch-debian-source.sh DIR SUITE[,SUITE...] PACKAGE...}
shift 2
[ $# -gt 0 ] || { echo "fetch-debian-source: no package named" >&2; exit 2; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

if [ ! -f "$keyring" ]; then
  echo "fetch-debian-source: $keyring is missing (install debian-archive-keyring)" >&2
  exit 1
fi
# The archive the machine already uses for its own Debian release.
uri=$(debian_archive)

apt_dir=$(mktemp -d)
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$apt_dir/etc/preferences.d" "$apt_dir/etc/sources.list.d"
for suite in ${suites//,/ }; do
  echo "deb-src [signed-by=$keyring] $uri $suite main"
done > "$apt_dir/etc/sources.list"
opts=(
  -o Dir::Etc::SourceList="$apt_dir/etc/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/etc/sources.list.d"
  -o Dir::Etc::Preferences="$apt_dir/etc/preferences"
  -o Dir::Etc::PreferencesParts="$apt_dir/etc/preferences.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o Dir::State::Status=/var/lib/dpkg/status
  -o APT::Sandbox::User=root
)
apt-get "${opts[@]}" update >&2
mkdir -p "$dir"
(cd "$dir" && apt-get "${opts[@]}" source --download-only "$@" >&2)
