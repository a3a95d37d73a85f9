#!/usr/bin/env bash
# Makes the Octave package with tools/make-octave-package.sh, installs it
# with `pkg install -local` into a throw-away HOME, and checks it in a new
# Octave: pkg load, torvan on a photograph (the same records as the
# command-line tool with the gateway's quant 0), help, `test` and
# `pkg test`, pkg unload.
#
#   octave_package_test.sh OCTAVE_CLI VERSION TORVAN_DETECT
set -euo pipefail
octave="$1" version="$2" detect="$3"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
image="$root/tests/data/images/camera.pgm"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" OCTAVE_HISTFILE=/dev/null
mkdir -p "$HOME"
run_octave() { "$octave" --no-history --norc --quiet --no-window-system "$@"; }

tarball="$(bash "$root/tools/make-octave-package.sh" "$work/dist")"
[ "$tarball" = "$work/dist/torvan-$version.tar.gz" ] ||
  { echo "unexpected tarball name: $tarball"; exit 1; }
tar -xzOf "$tarball" "torvan-$version/DESCRIPTION" | grep -qx "Version: $version" ||
  { echo "DESCRIPTION does not carry version $version"; exit 1; }

"$detect" --quant 0 --no-progress "$image" > "$work/camera.txt"

cd "$work"
run_octave --eval "pkg install -local '$tarball'"
if [ "$(uname -s)" = Linux ]; then
  mapfile -t modules < <(find "$HOME" -name '*.mex')
  [ "${#modules[@]}" -eq 2 ] || { echo "expected two installed modules: ${modules[*]}"; exit 1; }
  bash "$here/mex_exports_test.sh" "${modules[@]}"
fi
run_octave --eval "addpath('$here'); exit(check_installed_package('$version', '$image', '$work/camera.txt'));"
