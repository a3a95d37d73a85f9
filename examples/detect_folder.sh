#!/usr/bin/env bash
# Detects the line segments of every image in a folder with torvan-detect,
# several processes at a time through xargs -P, and writes for each image
# NAME.csv (its segments) and NAME.png (the image with its segments in red)
# into the output folder.
#
#   detect_folder.sh FOLDER OUTPUT_DIR [PROCESSES [IMAGES_PER_PROCESS]]
#
# PROCESSES defaults to the number of cores, IMAGES_PER_PROCESS to 1.  Each
# process runs one thread (--jobs 1), so PROCESSES is the whole parallelism.
# Images are the files of FOLDER ending in .png, .jpg, .jpeg, .pgm or .ppm
# (any case).  TORVAN_DETECT names the program when it is not on the PATH.
# Exit status 0 when every image succeeded; otherwise 1, and each failed
# image is named on standard error with the reason.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 FOLDER OUTPUT_DIR [PROCESSES [IMAGES_PER_PROCESS]]" >&2
  exit 2
fi
folder="$1" out="$2"
procs="${3:-$(nproc)}" per_process="${4:-1}"
detect="${TORVAN_DETECT:-torvan-detect}"
mkdir -p "$out"

status=0
find "$folder" -maxdepth 1 -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
                                      -o -iname '*.pgm' -o -iname '*.ppm' \) -print0 |
  sort -z |
  xargs -0 -r -n "$per_process" -P "$procs" \
    "$detect" --jobs 1 --no-progress --format csv --output "$out/" --png "$out/" ||
  status=1
exit "$status"
