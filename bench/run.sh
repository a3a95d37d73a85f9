#!/usr/bin/env bash
# Every benchmark in one command; prints the tables.
#
#   bash bench/run.sh [--quick] [--sizes LIST] [--baseline REV] [--no-octave]
#
#   --quick         sizes 512 and 1024 only, shorter timings
#   --sizes LIST    detector sizes, e.g. 1024,2048 (default 512,1024,2048,4096)
#   --baseline REV  also benchmark the detector of git revision REV (built
#                   with these same benchmarks), before the current one
#   --no-octave     skip the Octave comparison and timing
#
# Builds in $BUILD_DIR (default build/) with the Release settings of the
# project, then:
#   1. checks that the detections of the benchmark scenes are bit for bit
#      those recorded in bench/expected_digests.txt, one thread and all;
#   2. lsd_bench: the floor, every stage and whole detections, with ratios,
#      thread speed-ups and peak heap per pixel;
#   3. sweep_bench: brindal's first call, repeated call and memo-less sums;
#   4. batch throughput of torvan-detect with 1 to all cores;
#   5. octave_compare.m: torvan against edge + hough + houghpeaks +
#      houghlines, and the side-by-side pictures;
#   6. octave_brindal.m: brindal's first and repeated calls in Octave.
# Raw outputs are kept in $BUILD_DIR/bench-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
sizes=512,1024,2048,4096
baseline=""
octave=1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; sizes=512,1024 ;;
    --sizes) sizes=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --no-octave) octave=0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
out="$build/bench-out"
cores=$(nproc)
# what building, the benchmarks and the comparison need, when missing
extra=()
[ $octave -eq 1 ] && extra+=(octave-image)
bash tools/setup.sh "${extra[@]}"
echo "== Building in $build (Release) =="
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLSD_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$cores" >/dev/null
mkdir -p "$out"

echo
echo "== Machine =="
echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"

max=${sizes##*,}
echo
echo "== Results unchanged (bench/expected_digests.txt, sizes up to $max) =="
for t in 1 "$cores"; do
  printf 'LSD_THREADS=%-3s ' "$t"
  LSD_THREADS=$t "$build/bench/check_results" --max-size "$max" --expect bench/expected_digests.txt
done

# Repetitions in random order, the fastest of each counting: the machine
# may be busy with other work.
min_time=0.3
reps=2
[ $quick -eq 1 ] && min_time=0.1 && reps=1
bench_opts=(--benchmark_min_time="$min_time" --benchmark_repetitions="$reps"
            --benchmark_enable_random_interleaving=true --benchmark_color=false)
summary() { sed -n '/^== /,$p' "$1"; }

if [ -n "$baseline" ]; then
  echo
  echo "== Baseline: the detector of $baseline =="
  bdir=$(mktemp -d)
  git archive "$baseline" CMakeLists.txt cmake detector tests/data/images | tar -x -C "$bdir"
  cp -r bench "$bdir/"
  cmake -S "$bdir" -B "$bdir/build" -DCMAKE_BUILD_TYPE=Release -DLSD_BUILD_BENCH=ON >/dev/null
  cmake --build "$bdir/build" -j"$cores" --target lsd_bench >/dev/null
  # one repetition: the old detector is slow
  "$bdir/build/bench/lsd_bench" --sizes "$sizes" "${bench_opts[@]}" --benchmark_repetitions=1 \
    > "$out/lsd_bench-baseline.txt" 2>&1
  summary "$out/lsd_bench-baseline.txt"
  rm -rf "$bdir"
  echo
  echo "== Current detector =="
fi

"$build/bench/lsd_bench" --sizes "$sizes" "${bench_opts[@]}" > "$out/lsd_bench.txt" 2>&1
summary "$out/lsd_bench.txt"

if [ -x "$build/bench/sweep_bench" ]; then
  "$build/bench/sweep_bench" "${bench_opts[@]}" > "$out/sweep_bench.txt" 2>&1 ||
    echo "sweep_bench reported a failure (see $out/sweep_bench.txt)"
  echo
  summary "$out/sweep_bench.txt"
fi

# Batch throughput of the command-line tool: the same files with 1, 2, 4,
# ... and all workers, each worker's detector on one thread.
if [ -x "$build/cli/torvan-detect" ]; then
  echo
  echo "== torvan-detect batch throughput (LSD_THREADS=1 per worker) =="
  batch="$out/batch"
  rm -rf "$batch"
  mkdir -p "$batch"
  "$build/bench/write_scenes" "$batch" 1024 >/dev/null
  # eight images a worker at the most jobs: with only a couple each, the
  # last images of unequal cost leave workers idle and the figure measures
  # that instead of throughput
  files=()
  n=$(( 8 * cores ))
  i=0
  for f in "$batch"/*.pgm; do
    for k in $(seq 1 $(( (n + 2) / 3 ))); do files+=("$f"); i=$((i + 1)); done
  done
  # seconds that j copies of the arithmetic loop take together
  ceiling_run() {
    local s e k
    s=$(date +%s.%N)
    for k in $(seq 1 "$1"); do "$build/bench/cpu_ceiling" >/dev/null & done
    wait
    e=$(date +%s.%N)
    awk -v a="$s" -v b="$e" 'BEGIN { print b - a }'
  }
  printf '%-8s %10s %12s %14s %14s\n' jobs seconds images/s per-core machine
  t1=""
  c1=""
  j=1
  while :; do
    s=$(date +%s.%N)
    LSD_THREADS=1 "$build/cli/torvan-detect" --quant 0 --no-progress -j "$j" -o /dev/null "${files[@]}"
    e=$(date +%s.%N)
    el=$(awk -v a="$s" -v b="$e" 'BEGIN { print b - a }')
    [ -z "$t1" ] && t1=$el
    ce=$(ceiling_run "$j")
    [ -z "$c1" ] && c1=$ce
    awk -v j="$j" -v el="$el" -v t1="$t1" -v n="${#files[@]}" -v ce="$ce" -v c1="$c1" \
      'BEGIN { printf "%-8s %10.2f %12.2f %14.2f %14.2f\n", j, el, n / el, t1 / el / j, c1 / ce }'
    [ "$j" -ge "$cores" ] && break
    j=$(( j * 2 )); [ "$j" -gt "$cores" ] && j=$cores
  done
  echo "(${#files[@]} images of 1024 x 1024, torvan's values; per-core = speed-up / jobs, target >= 0.8;"
  echo " machine = the same for j copies of a loop of arithmetic that touches no memory, timed just after:"
  echo " what a process still gets of a core when j run at once)"
fi

if [ $octave -eq 1 ]; then
  # runs an Octave statement with bench/ on the path, in a throw-away HOME
  octave_eval() {
    HOME=$(mktemp -d) octave-cli --norc --quiet --eval "addpath('$root/bench'); $1" 2>&1 |
      grep -v 'ignoring const execution_exception'
  }
  if [ -e "$build/mex/torvan.mex" ] && command -v octave-cli >/dev/null; then
    scenes="$out/scenes"
    mkdir -p "$scenes"
    sz=512,1024
    "$build/bench/write_scenes" "$scenes" ${sz//,/ } >/dev/null
    octave_eval "octave_compare('$build/mex', '$scenes', '$out')"
  else
    echo
    echo "(no Octave comparison: torvan.mex or octave-cli missing)"
  fi
  if [ -e "$build/mex/brindal.mex" ] && command -v octave-cli >/dev/null; then
    octave_eval "octave_brindal('$build/mex')"
  else
    echo
    echo "(no brindal timing in Octave: brindal.mex or octave-cli missing)"
  fi
fi
