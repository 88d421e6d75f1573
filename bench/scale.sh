#!/usr/bin/env bash
# bench/scale.sh - every program at one thread and at all cores beside the I/O
# floors and OpenCV's labelling, on every scene at each size of BENCH_SIZES
# (default "1000 4000 8000 16000": 1, 16, 64 and 256 Mcell), in interleaved
# rounds: best of BENCH_ROUNDS (default 5), and of BENCH_ROUNDS_LARGE (default
# 3) at 256 Mcell and above. On each scene's text grid:
#   blobscan   the default report run, at 1 thread and at all cores, and at all
#              cores with fdatasync and fsync made no-ops (bench/nosync.c
#              preloaded: the shared writer's sync to disk, which the floors do
#              not pay, shows on its own);
#   csv        blobscan --format csv (the table and the tagged grid), at 1
#              thread and at all cores, and the table alone (--no-output
#              --table FILE: "table" below), at 1 thread and all cores (when
#              blobscan --help lists --format);
#   rimmark    at 1 thread, at all cores, and at all cores without the sync;
#   OpenCV     connectedComponentsWithStats alone (bench/cc_peer.cpp, its own
#              timer around the one call), at 1 thread and at all threads (the
#              latter skipped where its memory would pass CC_PEER_BUDGET_MIB,
#              default 3072: on noise from 64 Mcell up);
#   cp, rw     the floors of bench/lib.sh for a job that reads the grid and
#              writes one of its size;
#   rw sync    the same job done durably, as the shared writer does it
#              (write-back started early, fdatasync, rename, directory synced:
#              bench/lib.sh's durable_floor), the floor of every output that
#              must survive a power cut.
# On each scene's BMP:
#   bmpgrid    at its default (all cores), and at 1 thread and all cores
#              when bmpgrid --help lists --threads; at all cores without the
#              sync;
#   decode     the bare decode, rows read from the end (bench/bare_decode.c);
#   cp, rw     the floors for the picture read and the grid written, and
#   rw sync    the same done durably.
# Every output (report, tagged grid, table, outline grid, text grid) is
# compared whole between thread counts, and bmpgrid's grid with the scene's
# text grid. Prints the tables and writes them as Markdown to
# build/bench/scale.md, and the plot of ns per cell against size to
# build/bench/scale.png (bench/scale_table.py). Exits 1 when outputs differ.
# Not part of the tests: figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy python3-matplotlib time \
  libopencv-core-dev libopencv-imgproc-dev
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null
export BIN=$build/bin TOOLS=$build/tools BENCH_TMP=$build/tmp
export RESULTS=$build/scale.tsv
rounds=${BENCH_ROUNDS:-5} rounds_large=${BENCH_ROUNDS_LARGE:-3}
export BENCH_ROUNDS_SMALL=$rounds BENCH_ROUNDS_LARGE=$rounds_large
mkdir -p "$TOOLS" "$BENCH_TMP"
rm -f "$RESULTS" "$BENCH_TMP/failed"
g++ -O2 -pthread -o "$TOOLS/io_floor" bench/io_floor.cpp
cc -O2 -shared -fPIC -o "$TOOLS/nosync.so" bench/nosync.c
cc -O2 -o "$TOOLS/bare_decode" bench/bare_decode.c -lpng -ljpeg
g++ -O2 -std=c++17 -o "$TOOLS/cc_peer" bench/cc_peer.cpp $(pkg-config --cflags --libs opencv4 2>/dev/null ||
  echo -I/usr/include/opencv4 -lopencv_imgproc -lopencv_core)
source bench/lib.sh
cores=$(nproc)
BENCH_MACHINE="$cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export BENCH_MACHINE BENCH_SIZES=${BENCH_SIZES:-1000 4000 8000 16000}
has_csv=0 bmp_threads=0
"$BIN/blobscan" --help | grep -q -- '--format' && has_csv=1
"$BIN/bmpgrid" --help | grep -q -- '--threads' && bmp_threads=1
echo "machine: $BENCH_MACHINE; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "best of $rounds rounds ($rounds_large at 256 Mcell and above); csv: $has_csv; bmpgrid threads: $bmp_threads"
preload="LD_PRELOAD=$TOOLS/nosync.so"
start=$SECONDS
for size in $BENCH_SIZES; do
  data=$build/data-$size
  /usr/bin/python3 bench/gen_inputs.py "$data" "$size"
  BENCH_ROUNDS=$rounds
  [ "$((size * size))" -lt 256000000 ] || BENCH_ROUNDS=$rounds_large
  export BENCH_ROUNDS
  for scene in large shapes small noise comb snake; do
    work=$BENCH_TMP/scale-$size-$scene
    grid=$data/$scene.txt
    rm -rf "$work"
    mkdir -p "$work"
    (
      cd "$work"
      grid_size "$grid"
      bytes=$((height * (width + 1)))
      # blobscan writes out.txt in its working directory, rimmark and bmpgrid
      # beside their input: one folder or link per contestant.
      mkdir b1 bN bS c1 cN
      for c in r1 rN rS; do ln -s "$grid" "$c.txt"; done
      for c in m1 mN mS; do ln -s "$data/$scene.bmp" "$c.bmp"; done
      # More than 63 blocks: blobscan reports the first 63 and exits 3.
      status=0
      env -C b1 "$BIN/blobscan" --threads 1 "$grid" >/dev/null 2>&1 || status=$?
      rm -f b1/out.txt
      contestant blob1 "blobscan, 1 thread" b1/out.txt "$status" b1.report \
        env -C b1 "$BIN/blobscan" --threads 1 "$grid"
      contestant blobN "blobscan, $cores threads" bN/out.txt "$status" bN.report \
        env -C bN "$BIN/blobscan" --threads "$cores" "$grid"
      contestant blobS "blobscan, $cores threads, no fdatasync" bS/out.txt "$status" /dev/null \
        env -C bS "$preload" "$BIN/blobscan" --threads "$cores" "$grid"
      if [ "$has_csv" = 1 ]; then
        csv_status=0
        env -C c1 "$BIN/blobscan" --format csv --threads 1 "$grid" >/dev/null 2>&1 || csv_status=$?
        rm -f c1/out.txt
        contestant csv1 "blobscan --format csv, 1 thread" c1/out.txt "$csv_status" c1.report \
          env -C c1 "$BIN/blobscan" --format csv --threads 1 "$grid"
        contestant csvN "blobscan --format csv, $cores threads" cN/out.txt "$csv_status" cN.report \
          env -C cN "$BIN/blobscan" --format csv --threads "$cores" "$grid"
        # The table alone (no tagged grid): read, label as the rows come, write the table.
        contestant tab1 "blobscan --format csv --no-output, 1 thread" t1.csv 0 /dev/null \
          "$BIN/blobscan" --format csv --no-output --threads 1 --table t1.csv "$grid"
        contestant tabN "blobscan --format csv --no-output, $cores threads" tN.csv 0 /dev/null \
          "$BIN/blobscan" --format csv --no-output --threads "$cores" --table tN.csv "$grid"
      fi
      contestant rim1 "rimmark, 1 thread" r1_b.txt 0 r1.report "$BIN/rimmark" --threads 1 r1.txt
      contestant rimN "rimmark, $cores threads" rN_b.txt 0 rN.report "$BIN/rimmark" --threads "$cores" rN.txt
      contestant rimS "rimmark, $cores threads, no fdatasync" rS_b.txt 0 /dev/null \
        env "$preload" "$BIN/rimmark" --threads "$cores" rS.txt
      contestant peer "OpenCV peer, parse + 1 call + $cores-thread call" - 0 /dev/null \
        "$TOOLS/cc_peer" "$grid" "$cores" cv1.times cvN.times
      if [ "$bmp_threads" = 1 ]; then
        contestant bmp1 "bmpgrid, 1 thread" m1.txt 0 /dev/null "$BIN/bmpgrid" --threads 1 m1.bmp
        contestant bmpN "bmpgrid, $cores threads" mN.txt 0 /dev/null "$BIN/bmpgrid" --threads "$cores" mN.bmp
      else
        contestant bmpN "bmpgrid (all cores: no thread option)" mN.txt 0 /dev/null "$BIN/bmpgrid" mN.bmp
      fi
      contestant bmpS "bmpgrid, all cores, no fdatasync" mS.txt 0 /dev/null env "$preload" "$BIN/bmpgrid" mS.bmp
      contestant decode "bare decode" - 0 /dev/null "$TOOLS/bare_decode" mN.bmp
      contestant bcp "cp of the BMP" bcp_out 0 /dev/null cp "$data/$scene.bmp" bcp_out
      contestant brw "BMP read + grid written, 1 MiB buffer" brw_out 0 /dev/null \
        "$TOOLS/io_floor" "$data/$scene.bmp" brw_out "$(stat -c %s "$grid")"
      durable_floor brwd "BMP read + grid written, fdatasync, rename" "$data/$scene.bmp" \
        "$(stat -c %s "$grid")" brwd_out
      floors "$grid" "$bytes"
      durable_floor rwd "read + write, fdatasync, rename" "$grid" "$bytes" rwd_out.txt
      echo "-- $scene at $size x $size (blobscan status $status)"
      run_rounds "$scene" "$size" "$cells"
      row "$scene" "$size" cv1 "OpenCV labelling call alone, 1 thread" "$(sort -g cv1.times | head -n 1)" "" "$cells"
      if [ -s cvN.times ]; then
        row "$scene" "$size" cvN "OpenCV labelling call alone, $cores threads" "$(sort -g cvN.times | head -n 1)" "" "$cells"
      else
        echo "  OpenCV's $cores-thread call skipped: its statistics per thread would pass CC_PEER_BUDGET_MIB"
      fi
      same_bytes "$size $scene: blobscan report, $cores threads vs 1" bN.report b1.report
      same_bytes "$size $scene: blobscan out.txt, $cores threads vs 1" bN/out.txt b1/out.txt
      if [ "$has_csv" = 1 ]; then
        same_bytes "$size $scene: blobscan --format csv output, $cores threads vs 1" cN.report c1.report
        if [ -e c1/out.txt ] || [ -e cN/out.txt ]; then
          same_bytes "$size $scene: blobscan --format csv out.txt, $cores threads vs 1" cN/out.txt c1/out.txt
        fi
        same_bytes "$size $scene: blobscan --format csv --no-output table, $cores threads vs 1" tN.csv t1.csv
      fi
      same_bytes "$size $scene: rimmark centroid lines, $cores threads vs 1" rN.report r1.report
      same_bytes "$size $scene: rimmark outline, $cores threads vs 1" rN_b.txt r1_b.txt
      [ "$bmp_threads" = 0 ] || same_bytes "$size $scene: bmpgrid grid, $cores threads vs 1" mN.txt m1.txt
      same_bytes "$size $scene: bmpgrid grid vs the scene's text grid" mN.txt "$grid"
      floor_wrote r1_b.txt
      rm -f bcp_out brw_out brwd_out
    )
    rm -rf "$work"
  done
done
echo
/usr/bin/python3 bench/scale_table.py "$RESULTS" "$build/scale.md" "$build/scale.png"
echo "tables written to build/bench/scale.md, plot to build/bench/scale.png;" \
  "run took $((SECONDS - start)) s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$BENCH_TMP/failed" ]; then
  echo "!! outputs differ:" >&2
  cat "$BENCH_TMP/failed" >&2
  exit 1
fi
/usr/bin/python3 bench/publish.py scale "$build/scale.md"
cp "$build/scale.png" bench/scale.png
