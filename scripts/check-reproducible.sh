#!/usr/bin/env bash
# Builds the release of one commit (HEAD unless given) twice, from two clones
# in two different directories, and compares every file in their dist/: the
# check that a release rebuilds to the same bytes. Needs what
# scripts/release.sh needs; the compiler cache is off, so that both builds
# really compile. Prints the SHA-256 of each file and the time taken; exits 1
# when a file differs, keeping both trees for a closer look (diffoscope).
set -euo pipefail
. "$(dirname "$0")/steps/lib.sh"
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-reproducible.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT
export CCACHE_DISABLE=1

# Different lengths and names, so a recorded path would show.
trees=("$work/a/kestrel-proxy" "$work/second-build/src")
for tree in "${trees[@]}"; do
  echo "== building $commit in $tree (at ${SECONDS} s)"
  git clone -q --no-checkout "$root" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  (cd "$tree" && bash scripts/release.sh) > "$tree.log" 2>&1 ||
    { keep=1; echo "release build failed; its log: $tree.log" >&2; exit 1; }
done

echo "== comparing dist/ (at ${SECONDS} s)"
first=$(cd "${trees[0]}/dist" && find . -type f | LC_ALL=C sort | xargs sha256sum)
second=$(cd "${trees[1]}/dist" && find . -type f | LC_ALL=C sort | xargs sha256sum)
echo "$first"
if [ "$first" != "$second" ]; then
  keep=1
  echo "the two builds differ:" >&2
  diff <(echo "$first") <(echo "$second") >&2 || true
  echo "trees kept: ${trees[*]}" >&2
  exit 1
fi
echo "reproducible: both builds gave the same bytes (${SECONDS} s)"
