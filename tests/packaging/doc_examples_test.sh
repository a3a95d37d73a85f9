#!/usr/bin/env bash
# Runs the examples of the documentation and compares what they print with
# what the page shows.  In a Markdown page, an example is the fenced block
# after a line
#     <!-- octave-example -->     run in Octave (the build's modules and
#                                 examples/ on the path, the source tree as
#                                 the current folder)
#     <!-- c-example FILE -->     compiled against the detector library and
#                                 run; FILE (relative to the source tree) must
#                                 hold the same code
# and the fenced block after a following line <!-- output --> is what it
# must print, exactly.
#
#   doc_examples_test.sh OCTAVE_CLI MEX_DIR CC LIBLSD "CFLAGS" PAGE.md...
#
# OCTAVE_CLI may be "-" to skip the Octave examples (reported as skipped).
set -euo pipefail
octave="$1" mex_dir="$2" cc="$3" liblsd="$4" cflags="$5"
shift 5
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work" OCTAVE_HISTFILE=/dev/null

for page in "$@"; do
  awk -v dir="$work" -v page="$page" '
    function fence(line) { return line ~ /^[ \t]*```/ }
    /^<!-- (octave|c)-example( [^ ]+)? -->$/ {
      n++; split($0, w, " "); kind[n] = w[2]; sub(/-example$/, "", kind[n])
      src[n] = (w[3] == "-->") ? "" : w[3]
      want = "code"; next
    }
    /^<!-- output -->$/ && n { want = "out"; next }
    fence($0) && want != "" && !inside { inside = 1; next }
    fence($0) && inside {
      inside = 0; want = ""
      next
    }
    inside {
      ext = (want == "out") ? "out" : (kind[n] == "c" ? "c" : "m")
      f = dir "/" FILENAME_ID "-" n "." ext
      print > f
      next
    }
    END {
      for (i = 1; i <= n; i++) printf "%s %d %s %s\n", FILENAME_ID, i, kind[i], (src[i] == "" ? "-" : src[i]) > (dir "/" FILENAME_ID ".list")
    }' FILENAME_ID="$(basename "$page" .md)" "$page"
done

fail=0 ran=0
for list in "$work"/*.list; do
  [ -e "$list" ] || continue
  while read -r id n kind file; do
    base="$work/$id-$n" name="$id.md example $n"
    if [ "$kind" = octave ]; then
      if [ "$octave" = "-" ]; then echo "skip  $name: no Octave"; continue; fi
      (cd "$root" && "$octave" --no-history --norc --quiet --no-window-system --eval \
         "addpath('$mex_dir'); addpath('$root/examples'); source('$base.m');") > "$base.got" 2>&1 ||
        { echo "FAIL  $name: Octave failed"; cat "$base.got"; fail=1; continue; }
    else
      if [ "$file" != "-" ] && ! cmp -s "$base.c" "$root/$file"; then
        echo "FAIL  $name: differs from $file"; diff "$base.c" "$root/$file" || true; fail=1; continue
      fi
      # shellcheck disable=SC2086
      "$cc" $cflags -std=c99 -I"$root/detector" "$base.c" "$liblsd" -lstdc++ -lm -o "$base.exe" ||
        { echo "FAIL  $name: does not compile"; fail=1; continue; }
      "$base.exe" > "$base.got" || { echo "FAIL  $name: exit status $?"; fail=1; continue; }
    fi
    ran=$((ran + 1))
    if [ -e "$base.out" ] && ! diff -u "$base.out" "$base.got" > "$base.diff"; then
      echo "FAIL  $name: prints something else than the page shows"; cat "$base.diff"; fail=1
    else
      echo "ok    $name ($kind)"
    fi
  done < "$list"
done
[ "$ran" -gt 0 ] || { echo "FAIL  no example found"; fail=1; }
exit "$fail"
