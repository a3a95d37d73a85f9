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
# image is named on standard error with the reason.  Two images of one name
# but for the extension (a.png, a.jpg) would write the same NAME.csv: such
# a folder is refused before anything runs (exit status 2), each clash
# named on standard error; so is a folder that cannot be listed.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 FOLDER OUTPUT_DIR [PROCESSES [IMAGES_PER_PROCESS]]" >&2
  exit 2
fi
folder="$1" out="$2"
procs="${3:-$(nproc)}" per_process="${4:-1}"
detect="${TORVAN_DETECT:-torvan-detect}"

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
if ! find "$folder" -maxdepth 1 -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
                                          -o -iname '*.pgm' -o -iname '*.ppm' \) -print0 > "$list"; then
  echo "$0: cannot list the images of '$folder'" >&2
  exit 2
fi
images=()
while IFS= read -r -d '' f; do images+=("$f"); done < <(sort -z "$list")

# NAME as torvan-detect takes it: the file name less its last extension,
# a leading dot being no extension (.pgm is NAME .pgm)
declare -A first=()
clash=0
for f in "${images[@]}"; do
  name="${f##*/}"
  if [[ "${name:1}" == *.* ]]; then name="${name%.*}"; fi
  if [ -n "${first[$name]+set}" ]; then
    echo "$0: '${first[$name]}' and '$f' would both write $out/$name.csv and $out/$name.png" >&2
    clash=1
  else
    first[$name]="$f"
  fi
done
[ "$clash" -eq 0 ] || exit 2

mkdir -p "$out"
status=0
if [ "${#images[@]}" -gt 0 ]; then
  printf '%s\0' "${images[@]}" |
    xargs -0 -r -n "$per_process" -P "$procs" \
      "$detect" --jobs 1 --no-progress --format csv --output "$out/" --png "$out/" ||
    status=1
fi
exit "$status"
