#!/usr/bin/env bash
# scripts/fetch-lwip.sh must refuse a tarball whose SHA-256 is not the pinned
# one, with a clear message, and leave the destination as it was.
set -euo pipefail
script=${1:?usage: fetch_lwip_test.sh PATH-TO-fetch-lwip.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A plausible lwIP tree with one changed byte is still a different tarball.
mkdir -p "$work/lwip-2.2.1/src"
echo 'set(lwipcore_SRCS evil.c)' > "$work/lwip-2.2.1/src/Filelists.cmake"
tar -cJf "$work/lwip.orig.tar.xz" -C "$work" lwip-2.2.1
mkdir -p "$work/dest"
echo kept > "$work/dest/marker"

if bash "$script" --tarball "$work/lwip.orig.tar.xz" "$work/dest" 2>"$work/err"; then
  echo "FAIL: a tampered tarball was accepted" >&2
  exit 1
fi
grep -q 'refusing to use it' "$work/err" || { echo "FAIL: unclear message:"; cat "$work/err"; exit 1; } >&2
[ "$(cat "$work/dest/marker")" = kept ] && [ ! -e "$work/dest/src" ] \
  || { echo "FAIL: the destination was changed" >&2; exit 1; }
echo "tampered tarball refused: $(cat "$work/err")"
