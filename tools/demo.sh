#!/usr/bin/env bash
# The demo: installs what is missing, builds the library and the Octave
# modules, then detects the segments of a bundled photograph in Octave,
# prints how many were found and how long it took, and writes
# torvan-demo.png (or the file named by the second argument).
#   tools/demo.sh [IMAGE [OUTPUT.png]]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
image="$(realpath "${1:-$here/tests/data/images/camera.pgm}")"
out="$(realpath -m "${2:-torvan-demo.png}")"

bash "$here/tools/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j"$(nproc)" >/dev/null

HOME="$(mktemp -d)" octave-cli --no-history --norc --eval \
  "addpath('$here/build/mex'); addpath('$here/examples'); torvan_demo('$image', '$out');"
