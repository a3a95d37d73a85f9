#!/usr/bin/env bash
# The way without CMake: build_mex (tools/build_mex.m) run inside Octave
# builds both modules into a fresh folder; a new Octave that adds only that
# folder then finds torvan with its help, gets the records of the
# command-line tool (with the gateway's quant 0) on a photograph, and runs
# the brindal worked example.
#
#   build_function_test.sh OCTAVE_CLI TORVAN_DETECT
set -euo pipefail
octave="$1" detect="$2"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
image="$root/tests/data/images/camera.pgm"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work" OCTAVE_HISTFILE=/dev/null
run_octave() { "$octave" --no-history --norc --quiet --no-window-system --eval "$1"; }

run_octave "addpath('$root/tools'); build_mex('outdir', '$work/mex');"
if [ "$(uname -s)" = Linux ]; then
  bash "$here/mex_exports_test.sh" "$work"/mex/*.mex
fi
"$detect" --quant 0 --no-progress "$image" > "$work/camera.txt"
run_octave "
  addpath('$work/mex'); addpath('$here');
  ok = true;
  s = torvan(double(imread('$image'))', 0.8, 0.6);
  e = read_records('$work/camera.txt');
  same = columns(s) > 100 && isequal(s, e);
  printf('%s  torvan: %d segments, %d from torvan-detect --quant 0\n', merge(same, 'ok  ', 'FAIL'), columns(s), columns(e));
  h = ! isempty(strfind(help('torvan'), 'Detect straight line segments'));
  printf('%s  help torvan\n', merge(h, 'ok  ', 'FAIL'));
  [sums, counter] = brindal(2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], 10 * (0:5)' + (0:4), 0, 2);
  b = isequal(sums, [38 78 73 113]) && counter == 24;
  printf('%s  brindal worked example\n', merge(b, 'ok  ', 'FAIL'));
  exit(! (same && h && b));"
