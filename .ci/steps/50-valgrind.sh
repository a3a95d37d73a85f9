#!/usr/bin/env bash
# Valgrind memcheck over the unit tests and the command-line tool of the
# plain build: no invalid access, no use of uninitialised memory, no leak.
#
# Every GoogleTest program runs once under memcheck, except the concurrent
# detections and the photographs of the thread-count test (AddressSanitizer
# and ThreadSanitizer cover them; under Valgrind threads run one at a time),
# and the peak-heap test, whose own malloc memcheck would stand in for.  Of the conformance cases the
# photographs take seconds each under memcheck; camera.pgm stands for them
# with its four tunings, the synthetic images all run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$(date +%s)
bash tools/setup.sh valgrind
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j"$(nproc)" >/dev/null

logs=$(mktemp -d)
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
          --show-leak-kinds=definite,indirect --suppressions="$root/.ci/steps/valgrind.supp")
export LSD_THREADS=2 LSD_ROBUST_TIME_LIMIT=60

photos=""
for p in brick chelsea_cat china_pagoda gravel page pier_fog; do
  photos="$photos:Fixtures/Conformance.RecordsMatchBitForBit/${p}_pgm_*"
done

jobs_file=$logs/jobs
: >"$jobs_file"
while IFS= read -r exe; do
  grep -q gtest_list_tests "$exe" || continue
  case "$(basename "$exe")" in
    robust_concurrency_tests) continue ;;
    # its own malloc counts the C library's blocks, which memcheck replaces
    robust_peak_heap_tests) continue ;;
    robust_thread_count_tests)
      echo "$exe --gtest_filter=-ThreadCount.EveryCountGivesTheSingleThreadDetection" >>"$jobs_file" ;;
    detector_tests) echo "$exe --gtest_filter=-${photos#:}" >>"$jobs_file" ;;
    *) echo "$exe" >>"$jobs_file" ;;
  esac
done < <(find build -type f -perm -u+x -path '*/tests/*' -not -path '*/CMakeFiles/*' | sort)

# the command-line tool: formats, a bad file, several images at once
cli=build/cli/torvan-detect
if [ -x "$cli" ]; then
  bad=$logs/bad.png
  head -c 40 fuzz/corpus/image_reader_fuzz/grey8.png >"$bad"
  for args in "tests/data/conformance/images/bands-3.pgm" \
              "fuzz/corpus/image_reader_fuzz/colour.jpg fuzz/corpus/image_reader_fuzz/rgb16.png" \
              "--jobs 2 tests/data/conformance/images/halfplane.pgm tests/data/conformance/images/square-noise.pgm fuzz/corpus/image_reader_fuzz/grey.pgm"; do
    echo "CLI $cli $args" >>"$jobs_file"
  done
  echo "CLIFAIL $cli $bad" >>"$jobs_file"
fi

run_one() {
  local line=$1 log kind=test status=0
  log=$logs/$(echo "$line" | md5sum | cut -c1-12).log
  set -- $line
  case "$1" in CLI | CLIFAIL) kind=$1; shift ;; esac
  if [ "$kind" = test ]; then
    "${memcheck[@]}" "$@" --gtest_brief=1 >"$log" 2>&1 || status=$?
  else
    "${memcheck[@]}" "$@" >/dev/null 2>"$log" || status=$?
  fi
  # memcheck's own findings exit with 99; a refused file is what CLIFAIL
  # expects, any other failure is one
  local bad=0
  case "$kind" in
    CLIFAIL) [ "$status" -ne 0 ] && [ "$status" -ne 99 ] || bad=1 ;;
    *) [ "$status" -eq 0 ] || bad=1 ;;
  esac
  if [ "$bad" = 1 ]; then
    echo "FAILED (exit $status): $line"
    cat "$log"
    return 1
  fi
  echo "clean: $line $(grep -E '^\[  PASSED' "$log" | tail -n 1)"
}

failed=0
pids=()
while IFS= read -r line; do
  run_one "$line" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
done <"$jobs_file"
for p in "${pids[@]}"; do wait "$p" || failed=1; done
rm -rf "$logs"
echo "--- Valgrind step: $(( $(date +%s) - start )) s"
exit $failed
