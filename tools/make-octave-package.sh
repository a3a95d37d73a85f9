#!/usr/bin/env bash
# Makes the Octave package, the release tarball that `pkg install` takes:
#
#   tools/make-octave-package.sh [OUTPUT_DIR]
#
# writes OUTPUT_DIR/torvan-<version>.tar.gz (OUTPUT_DIR defaults to the
# current directory) and prints its path.  The version is the one of
# project(torvan VERSION ...) in the root CMakeLists.txt.  Needs only bash,
# sed and tar: nothing is compiled here, `pkg install` builds the modules.
#
# The tarball holds one folder torvan-<version>/ with
#   DESCRIPTION, INDEX      from packaging/ (version and date filled in)
#   COPYING                 the root LICENSE
#   NEWS                    CHANGELOG.md
#   inst/torvan.m           help of torvan (gateway/torvan.m) followed by
#   inst/brindal.m          the package's tests (packaging/tests/*.tst),
#                           run by `pkg test torvan` or `test torvan`
#   src/                    the C++ sources of both modules and the Makefile
#                           that builds them with mkoctfile
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)"

version="$(sed -n 's/^[[:space:]]*project([[:space:]]*torvan[[:space:]]\{1,\}VERSION[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' \
             "$root/CMakeLists.txt")"
if [ -z "$version" ]; then
  echo "make-octave-package: no 'project(torvan VERSION x.y.z' in $root/CMakeLists.txt" >&2
  exit 1
fi
# The date of the last commit, so that the same checkout gives the same DESCRIPTION.
date="$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%Y-%m-%d)"

name="torvan-$version"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/$name"
mkdir -p "$pkg/inst" "$pkg/src"

sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" "$root/packaging/DESCRIPTION.in" > "$pkg/DESCRIPTION"
cp "$root/packaging/INDEX" "$pkg/INDEX"
cp "$root/LICENSE" "$pkg/COPYING"
cp "$root/CHANGELOG.md" "$pkg/NEWS"

# Help file (with the version where it says @PROJECT_VERSION@), then the tests.
help_with_tests() {
  sed -e "s/@PROJECT_VERSION@/$version/g" "$1"
  printf '\n'
  cat "$2"
}
help_with_tests "$root/gateway/torvan.m" "$root/packaging/tests/torvan.tst" > "$pkg/inst/torvan.m"
help_with_tests "$root/sweep/brindal.m" "$root/packaging/tests/brindal.tst" > "$pkg/inst/brindal.m"

cp "$root/packaging/src/Makefile" \
   "$root/detector/lsd.cpp" "$root/detector/lsd.h" "$root/detector/lsd_detail.h" \
   "$root/gateway/torvan.cpp" \
   "$root/sweep/brindal.cpp" "$root/sweep/brindal_core.cpp" "$root/sweep/brindal_core.h" \
   "$pkg/src/"

tarball="$out_dir/$name.tar.gz"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="$date 00:00Z" -czf "$tarball" "$name"
echo "$tarball"
