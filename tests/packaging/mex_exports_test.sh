#!/usr/bin/env bash
# Each MEX module gives its host mexFunction and nothing else: no symbol of
# its own or of the standard library's templates that another module or
# the host could bind to.
#
#   mex_exports_test.sh MODULE...
set -euo pipefail
[ $# -gt 0 ] || { echo "no module given"; exit 1; }
status=0
for module in "$@"; do
  symbols="$(nm -D --defined-only "$module" | awk 'NF == 3 { print $3 }')"
  extra="$(printf '%s\n' "$symbols" | grep -vx mexFunction || true)"
  if ! printf '%s\n' "$symbols" | grep -qx mexFunction; then
    echo "FAIL  $module does not export mexFunction"
    status=1
  elif [ -n "$extra" ]; then
    echo "FAIL  $module exports more than mexFunction:"
    printf '  %s\n' $extra
    status=1
  else
    echo "ok    $module exports mexFunction alone"
  fi
done
exit $status
