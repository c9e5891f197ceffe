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
#   PACKAGE_EARLIER     also build the package as the earlier version
#                       <version>~earlier (the copy's changelog rewritten),
#                       for the upgrade test of scripts/package-test.sh;
#                       built after the real one, reusing its build folder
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

arch=$(dpkg-architecture -qDEB_HOST_ARCH)

# Builds the copy with dpkg-buildpackage OPTIONS and copies what the
# .changes lists, and the .changes, to the out folder.
build() { # OPTIONS...
  (cd "$tree" && dpkg-buildpackage -us -uc -b "$@") >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "package: dpkg-buildpackage failed (log above)" >&2
    exit 1
  }
  local version changes file
  version=$(cd "$tree" && dpkg-parsechangelog -S Version)
  changes=draw-collector_${version}_${arch}.changes
  for file in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$work/$changes") "$changes"; do
    cp "$work/$file" "$out_dir/"
  done
  echo "=== package: $out_dir/draw-collector_${version}_${arch}.deb"
}

echo "=== package: dpkg-buildpackage -us -uc -b"
build
version=$(cd "$tree" && dpkg-parsechangelog -S Version)
changes=draw-collector_${version}_${arch}.changes

if [ "${PACKAGE_NO_LINTIAN:-0}" != 1 ]; then
  echo "=== package: lintian"
  lintian --fail-on error,warning --info "$out_dir/$changes"
fi

if [ "${PACKAGE_EARLIER:-0}" = 1 ]; then
  # The same tree as version~earlier, which dpkg orders before version.
  # dh's records of the steps done go, so that every step runs again; the
  # build folder stays, so that ninja rebuilds only what the version
  # reaches (--version, the man pages).
  sed -i "1s/(${version})/(${version}~earlier)/" "$tree/debian/changelog"
  # Its settings file differs from this version's, as it will when a
  # release adds a setting: the upgrade then meets an edited conffile that
  # the package changed too.
  printf '\n# (shipped by the earlier build %s~earlier)\n' "$version" >>"$tree/deploy/draw-collector.env"
  rm -rf "$tree/debian/.debhelper" "$tree/debian/debhelper-build-stamp" "$tree/debian/draw-collector" \
    "$tree/debian/files" "$tree"/debian/*.substvars "$tree"/debian/*.debhelper.log
  echo "=== package: dpkg-buildpackage -us -uc -b -nc (version ${version}~earlier)"
  build -nc
fi
