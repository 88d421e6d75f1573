#!/usr/bin/env bash
# bench/pictures_peer.sh - the whole table job from a picture beside OpenCV's:
#   ours  blobscan --format csv --no-output PICTURE, the table on standard
#         output into a file, on all cores (the default);
#   fair  cv2.imread, the default lit rule red=255 and one
#         connectedComponentsWithStats call (4-connectivity) at OpenCV's
#         default thread count, every core (bench/pictures_peer.py). Its
#         whole run is timed, and by its own clock the three steps alone,
#         without the start of Python and the loading of OpenCV (half a
#         second): the table job is held against the steps alone;
# on every scene of bench/gen_inputs.py (BENCH_SCENES, default its six) at
# 4000, 8000 and 16000 pixels a side (16, 64 and 256 Mpx; BENCH_SIZES), as a
# PNG and as a baseline JPEG (bench/picture_inputs.py). Best of BENCH_ROUNDS
# (default 3) interleaved rounds; peak memory from /usr/bin/time.
#
# Before the timed runs, one run of each side is checked: blobscan's table
# against OpenCV's blocks, the number of blocks and every size and box, as
# sets; a difference fails the run (exit 1). Both sides decode the JPEG with
# the same libjpeg-turbo, so its tables are compared whole as well; should
# they differ, bmpgrid's grid of the JPEG is held against OpenCV's lit cells:
# when the decoded cells differ, that is said and only the counts are
# compared; when they agree, the difference fails the run.
#
# OpenCV's call at every core keeps statistics per block and per thread,
# gigabytes on tens of millions of blocks, so its check run (the comparison
# included) is capped at BENCH_PEER_CAP_MIB of resident memory (default 8192,
# bench/rss_cap.py); where it passes the cap, OpenCV runs on one thread
# instead, and where it passes it there too, it is left out; the table says so.
#
# Prints the table, writes it as Markdown to build/bench/pictures-peer.md and
# copies it into bench/README.md: section "pictures-peer" for every scene and
# size, and for fewer (BENCH_SCENES=noise, a few minutes) a section of their
# own, "pictures-peer-noise" or "pictures-peer-noise-4000", so that the
# whole run's figures stay. Not part of the tests: figures depend on the
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy python3-opencv python3-pil time
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target blobscan_host bmpgrid >/dev/null
export BIN=$build/bin BENCH_TMP=$build/tmp RESULTS=$build/pictures-peer.tsv BENCH_ROUNDS=${BENCH_ROUNDS:-3}
mkdir -p "$BENCH_TMP"
rm -f "$RESULTS" "$BENCH_TMP/failed"
source bench/lib.sh
root=$PWD
unset LITGRID_THREADS  # the default thread count is then every core
read -ra sizes <<<"${BENCH_SIZES:-4000 8000 16000}"
read -ra scenes <<<"${BENCH_SCENES:-large shapes small noise comb snake}"
section=pictures-peer
[ -z "${BENCH_SCENES:-}" ] || section+=-$(tr ' ' '-' <<<"${scenes[*]}")
[ -z "${BENCH_SIZES:-}" ] || section+=-$(tr ' ' '-' <<<"${sizes[*]}")
cap_mib=${BENCH_PEER_CAP_MIB:-8192}
peer=(/usr/bin/python3 "$root/bench/pictures_peer.py")
cores=$(nproc)
machine="$cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $machine; load: $load_start; best of $BENCH_ROUNDS rounds"
start=$SECONDS
for size in "${sizes[@]}"; do
  /usr/bin/python3 bench/picture_inputs.py "$build/pictures-$size" "$size" "${scenes[@]}"
done
echo "pictures ready in $((SECONDS - start)) s"

work=$BENCH_TMP/pictures-peer
mkdir -p "$work"
cd "$work"
rows=$work/rows.tsv
: >"$rows"
for size in "${sizes[@]}"; do
  for scene in "${scenes[@]}"; do
    for ext in png jpg; do
      pic=$build/pictures-$size/$scene.$ext
      kind=PNG; [ "$ext" = jpg ] && kind=JPEG
      case="$scene $kind $size x $size"
      # The check: one run of each side, the peer under the memory cap.
      "$BIN/blobscan" --format csv --no-output "$pic" >table.csv
      tail -n +2 table.csv | cut -d, -f3-7 | tr , ' ' >ours.txt
      threads=0 check=same
      set +e
      /usr/bin/python3 "$root/bench/rss_cap.py" "$cap_mib" "${peer[@]}" "$pic" ours.txt 0 >peer.log 2>&1
      status=$?
      if [ "$status" -ne 0 ] && grep -q 'over the cap' peer.log; then
        echo "  $case: OpenCV at every core passes $cap_mib MiB; one thread instead"
        threads=1
        /usr/bin/python3 "$root/bench/rss_cap.py" "$cap_mib" "${peer[@]}" "$pic" ours.txt 1 >peer.log 2>&1
        status=$?
        if [ "$status" -ne 0 ] && grep -q 'over the cap' peer.log; then
          echo "  $case: OpenCV on one thread passes $cap_mib MiB too; left out"
          threads=none status=0 check="not checked: OpenCV passes $cap_mib MiB"
        fi
      fi
      set -e
      blocks=$(sed -n 's/^blocks: blobscan \([0-9]*\),.*/\1/p' peer.log)
      [ -n "$blocks" ] || blocks=$(($(wc -l <ours.txt)))
      if [ "$status" -ne 0 ] && [ "$ext" = jpg ] && { [ "$status" -eq 3 ] || [ "$status" -eq 4 ]; }; then
        "$BIN/bmpgrid" "$pic"
        mv "${pic%.*}.txt" ours-grid.txt
        "${peer[@]}" --grid "$pic" peer-grid.txt
        if cmp -s ours-grid.txt peer-grid.txt; then
          check="MISMATCH (same decoded cells)"
        else
          echo "  $case: the two decoders' cells differ; counts compared alone"
          check="decoded cells differ"
          [ "$status" -eq 3 ] && status=0 && check="$check; counts agree"
        fi
        rm -f ours-grid.txt peer-grid.txt
      fi
      if [ "$status" -ne 0 ]; then
        [ "$check" = same ] && check="MISMATCH"
        echo "!! $check: $case: $(tail -n 2 peer.log | tr '\n' ' ')" >&2
        echo "!! $check: $case" >>"$BENCH_TMP/failed"
      fi
      rm -f ours.txt
      contestant ours "blobscan --format csv --no-output" table.csv 0 table.csv \
        "$BIN/blobscan" --format csv --no-output "$pic"
      rm -f steps.times
      if [ "$threads" != none ]; then
        contestant fair "OpenCV imread + threshold + labelling" - 0 /dev/null \
          "${peer[@]}" "$pic" - "$threads" "$work/steps.times"
      fi
      for ((r = 0; r < BENCH_ROUNDS; r++)); do
        for ((i = 0; i < ${#C_ROLE[@]}; i++)); do time_one "$i"; done
      done
      case $threads in
        0) label=$cores steps=$(sort -g steps.times | head -n 1) ;;
        1) label="1 (every core passes the cap)" steps=$(sort -g steps.times | head -n 1) ;;
        *) label="- (passes the cap)" steps=- C_BEST[1]=- C_PEAK[1]=- ;;
      esac
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scene" "$size" "$kind" "$blocks" \
        "${C_BEST[0]}" "$((C_PEAK[0] / 1024))" "$steps" "${C_BEST[1]}" "$([ "${C_PEAK[1]}" = - ] && echo - || echo $((C_PEAK[1] / 1024)))" "$label" "$check" >>"$rows"
      awk -v c="$case" -v a="${C_BEST[0]}" -v b="$steps" -v w="${C_BEST[1]}" -v n="$blocks" -v k="$check" \
        'BEGIN { printf "  %-26s %8s blocks  blobscan %6.3f s  OpenCV steps %6s s (run %6s s)  x %s  (%s)\n", c, n, a,
          b == "-" ? "-" : sprintf("%.3f", b), w == "-" ? "-" : sprintf("%.3f", w), b == "-" ? "-" : sprintf("%.2f", a / b), k }'
      contestants_reset
      rm -f table.csv peer.log steps.times
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

out=$build/pictures-peer.md
{
  echo "| scene | size | picture | blocks | blobscan s | peak MiB | OpenCV steps s | OpenCV run s | peak MiB | OpenCV threads | x OpenCV steps | x OpenCV run | tables |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  awk -F'\t' '{ if ($7 == "-") { x = "-"; xr = "-"; t = "-"; tr = "-" }
    else { x = sprintf("%.2f", $5 / $7) ($5 / $7 > 0.5 ? " (above 0.5)" : ""); xr = sprintf("%.2f", $5 / $8)
      t = sprintf("%.3f", $7); tr = sprintf("%.3f", $8) }
    printf "| %s | %s | %s | %s | %.3f | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2 " x " $2, $3, $4, $5, $6, t,
      tr, $9, $10, x, xr, $11 }' "$rows"
  echo
  echo "machine: $machine, shared with other jobs (load average $load_start at the start, $load_end at the end);" \
    "best of $BENCH_ROUNDS interleaved rounds; $((SECONDS - start)) s in all"
} >"$out"
cat "$out"
cd "$root"
/usr/bin/python3 bench/publish.py "$section" "$out"
if [ -f "$BENCH_TMP/failed" ]; then
  echo "the run failed:" >&2
  cat "$BENCH_TMP/failed" >&2
  exit 1
fi
