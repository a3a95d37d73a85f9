#!/usr/bin/env bash
# Checks matlab/Contents.m: every function it lists exists once in the
# source tree and is described by its own first help line (H1), and every
# function of the toolbox (torvan, brindal, the build function) is listed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
contents="$root/matlab/Contents.m"
fail=0
listed="$(sed -n 's/^%   \([a-z_][a-z0-9_]*\) *- \(.*\)$/\1 \2/p' "$contents")"
[ -n "$listed" ] || { echo "FAIL  no entries in $contents"; exit 1; }

while read -r name text; do
  files=()
  while IFS= read -r f; do files+=("$f"); done < <(find "$root/gateway" "$root/sweep" "$root/tools" \
                                                        "$root/examples" "$root/matlab" -name "$name.m")
  if [ "${#files[@]}" -ne 1 ]; then
    echo "FAIL  $name: ${#files[@]} files named $name.m"; fail=1; continue
  fi
  # H1: the first comment line, without the leading % and the function's name
  h1="$(grep -m1 '^[[:space:]]*%' "${files[0]}" | sed 's/^[[:space:]]*%[[:space:]]*//' |
        sed "s/^[A-Za-z_0-9]* *//")"
  if [ "$h1" = "$text" ]; then
    echo "ok    $name - $text"
  else
    echo "FAIL  $name: Contents.m says '$text', ${files[0]#$root/} says '$h1'"; fail=1
  fi
done <<< "$listed"

for name in torvan brindal build_mex; do
  grep -q "^%   $name " "$contents" || { echo "FAIL  $name is not listed"; fail=1; }
done
exit "$fail"
