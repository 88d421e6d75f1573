#!/usr/bin/env bash
# bench/pictures.sh - peak memory and time of the picture reader's jobs on
# large pictures, beside the bare decode by the same library
# (bench/bare_decode.c, a row at a time, nothing done with the pixels):
#   table    blobscan --format csv --no-output, one thread and all cores;
#   bmpgrid  the text grid of the picture;
# on a SIDE x SIDE scene (default 16000) of red discs (bench/picture_scene.c)
# as a PNG without interlacing (zlib level 1), as a baseline JPEG and as one
# with a restart interval every MCU row (its bands decoded on the threads). With
# BENCH_HUGE=1 also the table of a 100000 x 30000 PNG. Last, bmpgrid on an
# 8192 x 8192 progressive JPEG of 4 scans and of 1000 (the same picture,
# luma's AC scan repeated, a few bytes each): time against the 4 scans' and
# the refusal of the other (more than 100 scans). Peak memory is the
# maximum resident set size that /usr/bin/time -v reports, the time the
# least wall time (best of BENCH_ROUNDS runs, default 5). Not part of the
# tests: figures depend on the machine. Prints a Markdown table, writes it
# to build/bench/pictures.md and copies it into bench/README.md (section
# "pictures").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" time python3
build=$PWD/build/bench
side=${1:-16000}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target blobscan_host bmpgrid >/dev/null
tools=$build/tools work=$build/pictures
mkdir -p "$tools" "$work"
cc -O2 -o "$tools/picture_scene" bench/picture_scene.c -lpng -ljpeg
cc -O2 -o "$tools/bare_decode" bench/bare_decode.c -lpng -ljpeg

# measure COMMAND...: the best of BENCH_ROUNDS runs (default 5: the machines
# are shared); sets secs (the least wall time, by the shell's clock to the
# millisecond) and mib (the most). $remove, when set, is removed before each
# run, outside the timing, so that no run pays for replacing the last one's
# output (a rename over a 256 MB grid frees its pages).
measure() {
  local log=$work/time.log t m start end
  secs="" mib=0
  for ((round = 0; round < ${BENCH_ROUNDS:-5}; round++)); do
    [ -z "${remove:-}" ] || rm -f "$remove"
    start=$EPOCHREALTIME
    /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    m=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$log")
    if [ -z "$secs" ] || awk -v a="$t" -v b="$secs" 'BEGIN {exit !(a < b)}'; then secs=$t; fi
    if awk -v a="$m" -v b="$mib" 'BEGIN {exit !(a > b)}'; then mib=$m; fi
  done
  remove=""
}

out=$build/pictures.md
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "| picture | job | seconds | x bare decode | peak MiB |"
  echo "|---|---|---|---|---|"
} >"$out"
row() { echo "| $1 | $2 | $3 | $4 | $5 |" >>"$out"; }

scenes=("png $side $side" "jpeg $side $side" "restart $side $side")
[ "${BENCH_HUGE:-0}" = 1 ] && scenes+=("png 100000 30000")
for scene in "${scenes[@]}"; do
  read -r kind w h <<<"$scene"
  ext=$kind; [ "$kind" = jpeg ] && ext=jpg; [ "$kind" = restart ] && ext=restart.jpg
  pic=$work/scene-${w}x$h.$ext
  [ -f "$pic" ] || "$tools/picture_scene" "$kind" "$w" "$h" "$pic"
  label=$kind; [ "$kind" = restart ] && label="jpeg, restart intervals"
  name="$label ${w} x $h ($(( $(stat -c %s "$pic") >> 20 )) MiB)"
  measure "$tools/bare_decode" "$pic"
  bare=$secs
  row "$name" "bare decode" "$bare" 1.00 "$mib"
  for threads in 1 "$(nproc)"; do
    measure "$build/bin/blobscan" --format csv --no-output --threads "$threads" "$pic"
    row "$name" "table, $threads thread(s)" "$secs" "$(awk -v a="$secs" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')" "$mib"
  done
  if [ "$w" -le 20000 ]; then
    remove=${pic%.*}.txt measure "$build/bin/bmpgrid" "$pic"
    row "$name" "bmpgrid" "$secs" "$(awk -v a="$secs" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')" "$mib"
    rm -f "${pic%.*}.txt"
  fi
done
few=$work/scans-4.jpg many=$work/scans-1000.jpg
[ -f "$few" ] || "$tools/picture_scene" scans=4 8192 8192 "$few"
[ -f "$many" ] || "$tools/picture_scene" scans=1000 8192 8192 "$many"
remove=${few%.*}.txt measure "$build/bin/bmpgrid" "$few"
base=$secs
row "progressive 8192 x 8192, 4 scans ($(( $(stat -c %s "$few") >> 10 )) KiB)" bmpgrid "$base" - "$mib"
remove=${many%.*}.txt measure "$build/bin/bmpgrid" "$many"
row "progressive 8192 x 8192, 1000 scans ($(( $(stat -c %s "$many") >> 10 )) KiB)" "bmpgrid (refused)" "$secs" \
  "$(awk -v a="$secs" -v b="$base" 'BEGIN {printf "%.2f x 4 scans", a / b}')" "$mib"
rm -f "${few%.*}.txt" "${many%.*}.txt"
echo >>"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), shared with" \
  "other jobs (load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end); best of" \
  "${BENCH_ROUNDS:-5} runs" >>"$out"
cat "$out"
/usr/bin/python3 bench/publish.py pictures "$out"
