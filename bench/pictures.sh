#!/usr/bin/env bash
# bench/pictures.sh - peak memory and time of the picture reader's jobs on
# large pictures, beside the bare decode by the same library
# (bench/bare_decode.c, a row at a time, nothing done with the pixels):
#   table    blobscan --format csv --no-output, one thread and all cores;
#   bmpgrid  the text grid of the picture;
# on a SIDE x SIDE scene (default 16000) of red discs (bench/picture_scene.c)
# as a PNG without interlacing (zlib level 1) and as a baseline JPEG. With
# BENCH_HUGE=1 also the table of a 100000 x 30000 PNG. Peak memory is the
# maximum resident set size that /usr/bin/time -v reports; each run once
# (the decode dominates and moves little between runs). Not part of the
# tests: figures depend on the machine. Prints a Markdown table and writes
# it to build/bench/pictures.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" time
build=$PWD/build/bench
side=${1:-16000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target blobscan_host bmpgrid >/dev/null
tools=$build/tools work=$build/pictures
mkdir -p "$tools" "$work"
cc -O2 -o "$tools/picture_scene" bench/picture_scene.c -lpng -ljpeg
cc -O2 -o "$tools/bare_decode" bench/bare_decode.c -lpng -ljpeg

# measure NAME COMMAND...: one run; sets secs and mib.
measure() {
  local log=$work/time.log
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log")
  mib=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$log")
}

out=$build/pictures.md
{
  echo "| picture | job | seconds | x bare decode | peak MiB |"
  echo "|---|---|---|---|---|"
} >"$out"
row() { echo "| $1 | $2 | $3 | $4 | $5 |" >>"$out"; }

scenes=("png $side $side" "jpeg $side $side")
[ "${BENCH_HUGE:-0}" = 1 ] && scenes+=("png 100000 30000")
for scene in "${scenes[@]}"; do
  read -r kind w h <<<"$scene"
  ext=$kind; [ "$kind" = jpeg ] && ext=jpg
  pic=$work/scene-${w}x$h.$ext
  [ -f "$pic" ] || "$tools/picture_scene" "$kind" "$w" "$h" "$pic"
  name="$kind ${w} x $h ($(( $(stat -c %s "$pic") >> 20 )) MiB)"
  measure "$tools/bare_decode" "$pic"
  bare=$secs
  row "$name" "bare decode" "$bare" 1.00 "$mib"
  for threads in 1 "$(nproc)"; do
    measure "$build/bin/blobscan" --format csv --no-output --threads "$threads" "$pic"
    row "$name" "table, $threads thread(s)" "$secs" "$(awk -v a="$secs" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')" "$mib"
  done
  if [ "$w" -le 20000 ]; then
    measure "$build/bin/bmpgrid" "$pic"
    row "$name" "bmpgrid" "$secs" "$(awk -v a="$secs" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')" "$mib"
    rm -f "${pic%.*}.txt"
  fi
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')" >>"$out"
cat "$out"
