#!/usr/bin/env bash
# Runs examples/detect_folder.sh on a folder of three photographs and one
# broken file, and checks that every photograph's CSV and PNG are written
# and its CSV equals a plain torvan-detect run on that file alone; that the
# broken file fails the run (exit status 1, named on standard error); that
# two images of one name but for the extension are refused before any
# output; and that batches of two images a process give the same records.
#
#   detect_folder_test.sh TORVAN_DETECT
set -euo pipefail
detect="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for f in camera page chelsea-cat; do cp "$root/tests/data/images/$f.pgm" "$work/in/"; done
printf 'not a PNG' > "$work/in/broken.png"
printf 'not an image' > "$work/in/notes.txt"
export TORVAN_DETECT="$detect"
fail=0

status=0
bash "$root/examples/detect_folder.sh" "$work/in" "$work/out" 3 2> "$work/err" || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'broken.png' "$work/err"; then
  echo "FAIL  a broken file must give exit status 1 and be named (status $status)"; cat "$work/err"; fail=1
fi
[ -e "$work/out/notes.csv" ] && { echo "FAIL  notes.txt was taken for an image"; fail=1; }

# two images of one name but for the extension (.pgm.ppm is NAME .pgm, as
# the hidden .pgm is): refused before any output, as is a missing folder
mkdir "$work/clash" "$work/hidden"
for f in camera.pgm camera.ppm .pgm .pgm.ppm; do cp "$root/tests/data/images/camera.pgm" "$work/clash/$f"; done
cp "$root/tests/data/images/camera.pgm" "$work/hidden/.pgm"
cp "$root/tests/data/images/camera.pgm" "$work/hidden/.ppm"
for case in "clash:camera.ppm" "clash:.pgm.ppm" "absent:absent"; do
  dir="${case%%:*}" named="${case#*:}"
  status=0
  bash "$root/examples/detect_folder.sh" "$work/$dir" "$work/$dir-out" 2> "$work/err" || status=$?
  if [ "$status" -ne 2 ] || ! grep -qF "$named" "$work/err" || [ -e "$work/$dir-out" ]; then
    echo "FAIL  $dir must be refused before any output, naming $named (status $status)"; cat "$work/err"; fail=1
  fi
done
# hidden names are names of their own
bash "$root/examples/detect_folder.sh" "$work/hidden" "$work/hidden-out" ||
  { echo "FAIL  hidden images: exit status $?"; fail=1; }
for f in .pgm .ppm; do
  [ -s "$work/hidden-out/$f.csv" ] || { echo "FAIL  hidden image $f gave no $f.csv"; fail=1; }
done

rm "$work/in/broken.png"
bash "$root/examples/detect_folder.sh" "$work/in" "$work/batched" 2 2 ||
  { echo "FAIL  batches of two: exit status $?"; fail=1; }

for f in camera page chelsea-cat; do
  "$detect" --jobs 1 --no-progress --format csv --output "$work/$f.csv" "$work/in/$f.pgm"
  for out in out batched; do
    if [ -s "$work/$out/$f.png" ] && [ "$(wc -l < "$work/$f.csv")" -gt 1 ] &&
       cmp -s "$work/$f.csv" "$work/$out/$f.csv"; then
      echo "ok    $out/$f: $(($(wc -l < "$work/$f.csv") - 1)) segments, same as alone"
    else
      echo "FAIL  $out/$f.csv or $out/$f.png differs from a run on the file alone"; fail=1
    fi
  done
done
exit "$fail"
