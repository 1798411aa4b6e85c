#!/usr/bin/env bash
# Fetches the third-party files the pages use, at pinned versions, with `npm pack`,
# and checks every file against the committed list tools/vendor.sha256.
#
#   bash tools/vendor.sh           fetch, check, and copy into static/vendor/
#   bash tools/vendor.sh --check   only check the files already in static/vendor/
#   bash tools/vendor.sh --record  fetch and rewrite tools/vendor.sha256 (after a
#                                  deliberate version change; review the diff)
#
# Nothing is loaded from the internet at run time: the program embeds static/.
set -euo pipefail
cd "$(dirname "$0")/.."
sums=tools/vendor.sha256

# One line per package: npm name, pinned version, folder under static/vendor/, then the
# files taken from the package (paths inside it). three.js keeps a folder without the
# version ("three"), the path the pages and the import map use; its release is r180.
packages=(
  "@fortawesome/fontawesome-free 7.3.1 fontawesome-free-7.3.1 LICENSE.txt css/fontawesome.min.css css/solid.min.css webfonts/fa-solid-900.woff2"
  "three 0.180.0 three LICENSE build/three.core.min.js build/three.module.min.js examples/jsm/controls/OrbitControls.js"
)

mode=${1:-fetch}
case "$mode" in
  fetch|--check|--record) ;;
  *) echo "usage: tools/vendor.sh [--check|--record]" >&2; exit 2 ;;
esac

if [ "$mode" = --check ]; then
  sha256sum --quiet -c "$sums"
  echo "vendored files match $sums"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recorded=()
for line in "${packages[@]}"; do
  read -r name version folder files <<<"$line"
  dest="static/vendor/${folder}"
  (cd "$work" && npm pack --silent "${name}@${version}" >/dev/null)
  tarball=$(ls "$work"/*.tgz | head -n1)
  mkdir -p "$work/x" && tar -xzf "$tarball" -C "$work/x"
  rm -f "$tarball"
  rm -rf "$dest.new" && mkdir -p "$dest.new"
  for f in $files; do
    mkdir -p "$dest.new/$(dirname "$f")"
    cp "$work/x/package/$f" "$dest.new/$f"
    recorded+=("$(cd "$dest.new" && sha256sum "$f" | sed "s|  |  $dest/|")")
  done
  rm -rf "$work/x"
  if [ "$mode" = fetch ]; then
    # Check the fetched copy before it replaces anything.
    (cd "$dest.new" && grep "  $dest/" "../../../$sums" | sed "s|  $dest/|  |" | sha256sum --quiet -c -) || {
      echo "checksum mismatch for ${name}@${version}; nothing replaced" >&2; rm -rf "$dest.new"; exit 1; }
  fi
  rm -rf "$dest" && mv "$dest.new" "$dest"
done
if [ "$mode" = --record ]; then
  printf '%s\n' "${recorded[@]}" >"$sums"
  echo "wrote $sums"
else
  sha256sum --quiet -c "$sums"
  echo "vendored files fetched and checked"
fi
