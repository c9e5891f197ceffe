#!/usr/bin/env bash
# Builds the Debian package the Debian way (dpkg-buildpackage -us -uc -b)
# in a copy of the checkout, so that nothing is written beside it, and
# checks it with lintian. The .deb, .buildinfo and .changes land in
# PACKAGE_OUT_DIR (default build-deb/).
#
#   scripts/package.sh            build and lint
#
# Optional environment:
#   PACKAGE_OUT_DIR     where the results go (default build-deb)
#   PACKAGE_VERSION     build as this version instead of debian/changelog's
#                       (a throw-away entry on top of the copy's changelog;
#                       the package stage uses it for an earlier build)
#   PACKAGE_NO_LINTIAN  1: skip lintian
set -euo pipefail
cd "$(dirname "$0")/.."

out_dir=$(mkdir -p "${PACKAGE_OUT_DIR:-build-deb}" && cd "${PACKAGE_OUT_DIR:-build-deb}" && pwd)
scripts/install-deps.sh package

work=$(mktemp -d /tmp/draw-collector-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/draw-collector
mkdir "$tree"
# The files of the checkout, committed or not, without what git ignores
# (the build folders).
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$tree"

if [ -n "${PACKAGE_VERSION:-}" ]; then
  {
    printf 'draw-collector (%s) bookworm; urgency=medium\n\n  * A build for tests only.\n\n' "$PACKAGE_VERSION"
    printf ' -- %s  %s\n\n' "$(sed -n 's/^ -- \(.*>\)  .*/\1/p' debian/changelog | head -n 1)" "$(date -R)"
    cat debian/changelog
  } >"$tree/debian/changelog"
fi

echo "=== package: dpkg-buildpackage -us -uc -b"
(cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed (log above)" >&2
  exit 1
}
version=$(cd "$tree" && dpkg-parsechangelog -S Version)
changes=draw-collector_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
for file in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$work/$changes") "$changes"; do
  cp "$work/$file" "$out_dir/"
done

if [ "${PACKAGE_NO_LINTIAN:-0}" != 1 ]; then
  echo "=== package: lintian"
  lintian --fail-on error,warning --info "$out_dir/$changes"
fi
echo "=== package: $out_dir/draw-collector_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
