#!/usr/bin/env bash
# Builds everything in build/ (from scratch on a fresh clone, brought up to
# date otherwise) and runs every test (unit tests, conformance fixtures,
# command-line and Octave tests) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
