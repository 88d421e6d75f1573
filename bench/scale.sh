#!/usr/bin/env bash
# bench/scale.sh - rimmark at one thread and at all cores beside the I/O
# floors, on every scene at each size of BENCH_SIZES (default "8000 16000":
# 64 and 256 Mcell), in interleaved rounds (best of BENCH_ROUNDS, default 5):
#   one     rimmark --threads 1;
#   all     rimmark --threads $(nproc);
#   nosync  the same with fdatasync and fsync made no-ops (bench/nosync.c
#           preloaded), so that the shared writer's sync to disk, which the
#           floors do not pay, shows on its own;
#   cp, rw  the floors of bench/lib.sh.
# The outline and centroid lines of every thread count are compared whole with
# one thread's. Prints the table and writes it as Markdown to
# build/bench/scale.md. Not part of the tests: figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy time
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export BIN=$build/bin TOOLS=$build/tools BENCH_TMP=$build/tmp
export BENCH_ROUNDS=${BENCH_ROUNDS:-5} RESULTS=$build/scale.tsv
mkdir -p "$TOOLS" "$BENCH_TMP"
rm -f "$RESULTS" "$BENCH_TMP/failed"
g++ -O2 -o "$TOOLS/io_floor" bench/io_floor.cpp
cc -O2 -shared -fPIC -o "$TOOLS/nosync.so" bench/nosync.c
source bench/lib.sh
cores=$(nproc)
BENCH_MACHINE="$cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export BENCH_MACHINE BENCH_SIZES=${BENCH_SIZES:-8000 16000}
echo "machine: $BENCH_MACHINE; best of $BENCH_ROUNDS rounds"
start=$SECONDS
for size in $BENCH_SIZES; do
  data=$build/data-$size
  /usr/bin/python3 bench/gen_inputs.py "$data" "$size"
  for scene in large shapes small noise comb snake; do
    work=$BENCH_TMP/scale-$size-$scene
    mkdir -p "$work"
    (
      cd "$work"
      # rimmark writes beside its input: one link per contestant.
      for c in one all nosync; do ln -sf "$data/$scene.txt" "$c.txt"; done
      grid_size one.txt
      contestant one "rimmark, 1 thread" one_b.txt 0 one_report.txt "$BIN/rimmark" --threads 1 one.txt
      contestant all "rimmark, $cores threads" all_b.txt 0 all_report.txt "$BIN/rimmark" --threads "$cores" all.txt
      contestant nosync "rimmark, $cores threads, no fdatasync" nosync_b.txt 0 /dev/null \
        env LD_PRELOAD="$TOOLS/nosync.so" "$BIN/rimmark" --threads "$cores" nosync.txt
      floors "$data/$scene.txt" "$((height * (width + 1)))"
      echo "-- $scene at $size x $size"
      run_rounds "$scene" "rimmark $size" "$cells"
      same_bytes "centroid lines, $cores threads vs 1" all_report.txt one_report.txt
      same_bytes "outline, $cores threads vs 1" all_b.txt one_b.txt
      floor_wrote one_b.txt
      rm -f one_b.txt all_b.txt nosync_b.txt
    )
  done
done
echo
/usr/bin/python3 bench/scale_table.py "$RESULTS" "$build/scale.md"
echo "table written to build/bench/scale.md; run took $((SECONDS - start)) s"
if [ -s "$BENCH_TMP/failed" ]; then
  echo "!! outputs differ:" >&2
  cat "$BENCH_TMP/failed" >&2
  exit 1
fi
