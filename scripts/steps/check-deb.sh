#!/usr/bin/env bash
# Checks a Debian package that scripts/release.sh made: its control fields,
# that it holds exactly the expected files with the expected owners and
# modes, that the executable in it runs, and that lintian finds no error or
# warning (docs/lintian-overrides holds the findings that stay, with reasons).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$1
fail() { echo "check-deb: $deb: $*" >&2; exit 1; }

version=$(project_version)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrel-proxy ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
# The libraries the executable links, found by dpkg-shlibdeps.
for lib in libc6 libssl3 libc-ares2 zlib1g libstdc++6; do
  field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq "$lib" || fail "Depends lacks $lib: $(field Depends)"
done
[ -n "$(field Description)" ] || fail "no Description"

# Mode, owner and name of every entry, in order.
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kestrel-proxy
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kestrel-proxy/
-rw-r--r-- root/root ./usr/share/doc/kestrel-proxy/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/kestrel-proxy
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/kestrel-proxy.1.gz"
if [ "$contents" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$contents") >&2 || true
  fail "unexpected contents (above: - expected, + found)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
file "$work/usr/bin/kestrel-proxy" | grep -q 'stripped$' || fail "the executable is not stripped"
"$work/usr/bin/kestrel-proxy" -h 2>&1 | grep -q '^Usage of ' || fail "the executable does not run"
gzip -t "$work/usr/share/man/man1/kestrel-proxy.1.gz" || fail "the man page is not gzip"

lintian --fail-on error,warning "$deb" 2> >(grep -v '^running with root privileges' >&2) ||
  fail "lintian found the errors or warnings above"
echo "check-deb: $(basename "$deb"): fields, contents and lintian are clean"
