#!/usr/bin/env bash
# Windows: the library, the sweep core, the command-line tool and the unit
# tests cross-compiled with MinGW-w64 and run under Wine.
#
# torvan-detect.exe runs on bundled images (PGM, and a PNG and a JPEG made
# from them) and its text records are compared with the native build's
# (tests/cli/compare_records.py): the numbers of records must agree; the
# records that differ are counted and reported, not failed, since the maths
# library rounds differently (see libm_portability below).  Standard input,
# a batch over threads and a records file must give the Windows program's
# own records byte for byte.
#
# libpng and libjpeg for Windows are built from Debian's source packages
# (Debian ships no MinGW build of them); zlib comes with Debian's MinGW
# packages.  The conformance cases run through libm_portability, which
# reports how the Windows maths library differs from the one the expected
# records were made with, and fails unless the records match bit for bit
# once that library's results are substituted (tests/robust/libm_table.h).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$(date +%s)
jobs=$(nproc)

bash tools/setup.sh g++-mingw-w64-x86-64 wine64 libz-mingw-w64-dev dpkg-dev xz-utils

wine=$(dpkg -L wine64 | grep -E '/wine64$' | grep -v '/share/' | head -n 1)
[ -x "$wine" ] || { echo "wine64 launcher not found"; exit 1; }

deps=$root/build-mingw-deps
prefix=$deps/prefix
toolchain=$root/cmake/toolchain-mingw64.cmake
export LSD_MINGW_PREFIX=$prefix

# ---- libpng and libjpeg for Windows -------------------------------------
if [ ! -f "$prefix/lib/libpng.a" ] || [ ! -f "$prefix/lib/libjpeg.a" ]; then
  mkdir -p "$deps/src"
  if ! ls "$deps"/src/libpng1.6_*.orig.tar.* "$deps"/src/libjpeg-turbo_*.orig.tar.* >/dev/null 2>&1; then
    # source indices, beside the binary ones the machine already has
    if ! grep -rqsE '^(Types: .*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        > /etc/apt/sources.list.d/lsd-debian-src.sources
      apt-get update -qq
    fi
    # Only the upstream tarballs are used; a Debian revision whose own
    # files the mirror lacks still leaves them.
    (cd "$deps/src" && apt-get source --download-only -qq libpng1.6 libjpeg-turbo >apt.log 2>&1 || true)
  fi
  if ! ls "$deps"/src/libpng1.6_*.orig.tar.* "$deps"/src/libjpeg-turbo_*.orig.tar.* >/dev/null 2>&1; then
    cat "$deps/src/apt.log"
    echo "the sources of libpng and libjpeg-turbo could not be fetched"
    exit 1
  fi
  png_tar=$(ls "$deps"/src/libpng1.6_*.orig.tar.* | head -n 1)
  jpeg_tar=$(ls "$deps"/src/libjpeg-turbo_*.orig.tar.* | head -n 1)
  rm -rf "$deps/libpng" "$deps/libjpeg" "$prefix"
  mkdir -p "$deps/libpng" "$deps/libjpeg" "$prefix/lib" "$prefix/include"
  tar -xf "$png_tar" -C "$deps/libpng" --strip-components=1
  tar -xf "$jpeg_tar" -C "$deps/libjpeg" --strip-components=1

  cmake -S "$deps/libpng" -B "$deps/libpng/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON >/dev/null
  cmake --build "$deps/libpng/build" -j"$jobs" >/dev/null
  cmake --install "$deps/libpng/build" >/dev/null

  cmake -S "$deps/libjpeg" -B "$deps/libjpeg/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF \
    -DWITH_TURBOJPEG=OFF >/dev/null
  cmake --build "$deps/libjpeg/build" -j"$jobs" --target jpeg-static >/dev/null
  cp "$deps/libjpeg/build/libjpeg.a" "$prefix/lib/"
  cp "$deps/libjpeg/jpeglib.h" "$deps/libjpeg/jmorecfg.h" "$deps/libjpeg/jerror.h" \
     "$deps/libjpeg/build/jconfig.h" "$prefix/include/"
fi
echo "--- Windows libraries ready ($(( $(date +%s) - start )) s)"

# ---- the project ----------------------------------------------------------
# The command-line tool is built with the rest.  LSD_WINDOWS_CLI_REQUIRED=0
# builds it after the rest instead, and reports rather than fails.
cli_must_build=${LSD_WINDOWS_CLI_REQUIRED:-1}
cli_in_main=OFF
[ "$cli_must_build" = 1 ] && cli_in_main=ON
cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DLSD_BUILD_MEX=OFF -DLSD_BUILD_BENCH=OFF -DLSD_BUILD_CLI=$cli_in_main >/dev/null
cmake --build build-mingw -j"$jobs"
echo "--- built ($(( $(date +%s) - start )) s)"

# ---- Wine -----------------------------------------------------------------
export WINEPREFIX=$root/build-mingw/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1 || true
run() { "$wine" "$@"; }

failed=0
# Every GoogleTest program of the build.  The conformance cases run below,
# through libm_portability, instead of in detector_tests.
while IFS= read -r exe; do
  grep -q gtest_list_tests "$exe" || continue
  filter=()
  case "$(basename "$exe")" in
    detector_tests.exe) filter=(--gtest_filter=-Fixtures/Conformance.*) ;;
  esac
  echo "=== $(basename "$exe") ${filter[*]}"
  log=$(mktemp)
  if run "$exe" "${filter[@]}" --gtest_brief=1 >"$log" 2>&1; then
    tail -n 1 "$log"
  else
    cat "$log"
    echo "FAILED under Wine: $exe"
    failed=1
  fi
  rm -f "$log"
done < <(find build-mingw -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wine/*' | sort)

# ---- the conformance cases and the maths library -------------------------
# The table comes from the native build, whose maths library made the
# expected records.
if [ ! -x build/tests/robust/libm_trace ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$jobs" --target libm_trace
fi
table=build-mingw/libm.tab
build/tests/robust/libm_trace "$table"
echo "=== libm_portability.exe"
run build-mingw/tests/robust/libm_portability.exe "$(realpath "$table")" || failed=1
rm -f "$table"

# ---- the command-line tool --------------------------------------------------
if [ "$cli_must_build" != 1 ]; then
  echo "=== command-line tool (not required: LSD_WINDOWS_CLI_REQUIRED=0)"
  cmake -S . -B build-mingw -DLSD_BUILD_CLI=ON >/dev/null
  if cmake --build build-mingw -j"$jobs" -- -k >build-mingw/cli-build.log 2>&1; then
    echo "the command-line tool builds for Windows"
  else
    grep -E 'error:' build-mingw/cli-build.log | sort -u | head -n 20 || true
    echo "the command-line tool does not build for Windows (see above)"
  fi
fi
cli=build-mingw/cli/torvan-detect.exe
if [ -f "$cli" ]; then
  echo "=== torvan-detect.exe against the native build"
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$jobs" --target torvan-detect make_test_jpeg >/dev/null
  native=build/cli/torvan-detect
  work=build-mingw/cli-compare
  rm -rf "$work"
  mkdir -p "$work"
  # Relative paths, so that a batch's headers read the same on both.
  cp tests/data/conformance/images/bands-3.pgm tests/data/images/camera.pgm "$work/"
  python3 -c 'import sys; sys.path.insert(0, "tests/cli")
from test_cli import read_pgm, write_png
w, h, grey = read_pgm("tests/data/images/chelsea-cat.pgm")
write_png(sys.argv[1], w, h, 1, 16, [v * 257 for v in grey])' "$work/chelsea-cat-16.png"
  build/tests/cli/make_test_jpeg tests/data/images/page.pgm "$work/page.jpg" 90
  images=("$work/bands-3.pgm" "$work/camera.pgm" "$work/chelsea-cat-16.png" "$work/page.jpg")

  cli_failed=0
  for img in "${images[@]}"; do
    "$native" "$img" >"$img.native.txt"
    if ! run "$cli" "$img" >"$img.windows.txt" 2>"$img.windows.err"; then
      cat "$img.windows.err"
      echo "FAILED: torvan-detect.exe $img"
      cli_failed=1
    fi
  done
  python3 tests/cli/compare_records.py .native.txt .windows.txt "${images[@]}" || cli_failed=1

  # The Windows program against itself: byte for byte.
  same() { # what, file, file
    if cmp -s "$2" "$3"; then
      echo "$1: identical"
    else
      echo "FAILED: $1 differs"
      cli_failed=1
    fi
  }
  run "$cli" - <"$work/camera.pgm" >"$work/stdin.txt" || cli_failed=1
  same "standard input" "$work/stdin.txt" "$work/camera.pgm.windows.txt"
  : >"$work/batch.want"
  for img in "${images[@]}"; do
    { echo "# $img"; cat "$img.windows.txt"; } >>"$work/batch.want"
  done
  run "$cli" --jobs 3 "${images[@]}" >"$work/batch.txt" || cli_failed=1
  same "--jobs 3 over the images" "$work/batch.txt" "$work/batch.want"
  # Twice: the second time over an existing file that is not an input.
  for pass in 1 2; do
    run "$cli" -o "$work/records.txt" "${images[@]}" || cli_failed=1
  done
  same "records file (-o), written twice" "$work/records.txt" "$work/batch.want"
  # A file name outside every ANSI code page, and a directory target.
  cp "$work/bands-3.pgm" "$work/λ線.pgm"
  run "$cli" --svg "$work/ünï/" "$work/λ線.pgm" >"$work/unicode.txt" || cli_failed=1
  same "a non-ASCII file name" "$work/unicode.txt" "$work/bands-3.pgm.windows.txt"
  if [ -s "$work/ünï/λ線.svg" ]; then
    echo "a non-ASCII directory target: written"
  else
    echo "FAILED: no $work/ünï/λ線.svg"
    cli_failed=1
  fi
  refused() { # what, expected message, arguments...
    local what=$1 message=$2 status=0
    shift 2
    run "$cli" "$@" >/dev/null 2>"$work/refused.err" || status=$?
    if [ "$status" = 2 ] && grep -q "$message" "$work/refused.err"; then
      echo "$what: refused"
    else
      cat "$work/refused.err"
      echo "FAILED: $what: exit status $status"
      cli_failed=1
    fi
  }
  refused "an input as the records file" "is one of the inputs" \
    -o "$work/camera.pgm" "${images[@]}"
  mkdir -p "$work/upper"
  cp "$work/camera.pgm" "$work/upper/CAMERA.pgm"
  refused "outputs differing only in case" "would be written twice" \
    --svg "$work/svg/" "$work/camera.pgm" "$work/upper/CAMERA.pgm"
  if [ "$cli_failed" = 1 ] && [ "$cli_must_build" = 1 ]; then
    failed=1
  fi
elif [ "$cli_must_build" = 1 ]; then
  echo "FAILED: $cli was not built"
  failed=1
fi

echo "--- Windows step: $(( $(date +%s) - start )) s"
exit $failed
