#!/usr/bin/env bash
# ThreadSanitizer: everything that runs threads.  The detector spreads its
# passes over threads (LSD_THREADS, and its seeds with LSD_SEED_THREADS), so
# its own tests run here, with the hostile-input tests and the concurrent
# detections of tests/robust, and the sweep core's (helper threads map the
# pages of a large fresh cache); tests of other threaded code join by
# carrying the label "threads".
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
bash tools/setup.sh
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLSD_SANITIZE=thread \
  -DLSD_BUILD_MEX=OFF -DLSD_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)"
# Several threads a detection on a small machine as on a large one.
export LSD_THREADS=4 LSD_SEED_THREADS=4
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -L '^(threads|detector|robust|sweep)$' --no-tests=error
echo "--- ThreadSanitizer step: $(( $(date +%s) - start )) s"
