#!/usr/bin/env bash
# libFuzzer: each target of fuzz/ replays its seed corpus (the inputs of
# fixed findings among them), then fuzzes for FUZZ_SECONDS (60 by default)
# under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
# Any crash, sanitizer report, leak, time-out (10 s an input) or memory
# blow-up fails the step; the input that did it is left in
# build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
seconds=${FUZZ_SECONDS:-60}
bash tools/setup.sh clang libclang-rt-14-dev
cxx=$(command -v clang++ || command -v clang++-14)
cc=$(command -v clang || command -v clang-14)

CC=$cc CXX=$cxx cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLSD_BUILD_FUZZ=ON \
  -DLSD_BUILD_MEX=OFF -DLSD_BUILD_BENCH=OFF -DLSD_BUILD_TESTS=OFF >/dev/null
targets=(detector_fuzz sweep_fuzz image_reader_fuzz)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
failed=0
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/$t
  seeds=fuzz/corpus/$t
  work=build-fuzz/corpus/$t
  rm -rf "$work"
  mkdir -p "$work"
  echo "=== $t: seed corpus, then ${seconds} s"
  log=build-fuzz/$t.log
  # the grown corpus goes to $work; the seeds in the repository stay as
  # they are
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix=build-fuzz/findings/"$t"- "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    tail -n 60 "$log"
    echo "FINDING in $t: see build-fuzz/findings/"
    failed=1
  fi
done
echo "--- fuzz step: $(( $(date +%s) - start )) s"
exit $failed
