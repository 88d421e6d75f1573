#!/usr/bin/env bash
# bench/run.sh - builds the toolkit in release mode, generates the scenes once
# (bench/gen_inputs.py, BENCH_SIZE x BENCH_SIZE cells, default 8000) and runs
# every program on every scene beside its peers and the I/O floors, in
# interleaved rounds (best of BENCH_ROUNDS, default 5). Prints one table and
# writes it as Markdown to build/bench/results.md. Exits 1 when any output
# differs from its peer's. Not part of the tests: figures depend on the machine.
#
# bench/labeler.sh, when present, runs after the programs with BIN, DATA,
# TOOLS, BENCH_TMP, BENCH_ROUNDS and RESULTS in its environment; rows it
# appends to RESULTS (bench/lib.sh's format) join the table.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy python3-opencv time
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export BIN=$build/bin DATA=$build/data TOOLS=$build/tools BENCH_TMP=$build/tmp
export BENCH_ROUNDS=${BENCH_ROUNDS:-5} RESULTS=$build/results.tsv
mkdir -p "$TOOLS" "$BENCH_TMP"
rm -f "$RESULTS" "$BENCH_TMP/failed"
g++ -O2 -pthread -o "$TOOLS/io_floor" bench/io_floor.cpp
cc -O2 -o "$TOOLS/bare_decode" bench/bare_decode.c -lpng -ljpeg
start=$SECONDS
BENCH_MACHINE="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export BENCH_MACHINE BENCH_SIZE=${BENCH_SIZE:-8000}
echo "machine: $BENCH_MACHINE"
/usr/bin/python3 bench/gen_inputs.py "$DATA" "$BENCH_SIZE"
echo "scenes ready in $((SECONDS - start)) s; best of $BENCH_ROUNDS rounds"
for scene in large shapes small noise comb snake; do
  for piece in blobscan table rimmark bmpgrid; do
    bash "bench/$piece.sh" "$scene"
  done
done
echo "== the streaming table"
bash bench/table.sh --stream
if [ -f bench/labeler.sh ]; then
  echo "== labelling core"
  bash bench/labeler.sh
fi
if [ -f bench/python.sh ]; then echo "== Python module"; bash bench/python.sh "$BENCH_SIZE" || echo "bench/python.sh: outputs differ or it failed" >>"$BENCH_TMP/failed"; fi
echo
/usr/bin/python3 bench/table.py "$RESULTS" "$build/results.md"
echo
echo "table written to build/bench/results.md; run took $((SECONDS - start)) s"
if [ -s "$BENCH_TMP/failed" ]; then
  echo "!! outputs differ from their peers':" >&2
  cat "$BENCH_TMP/failed" >&2
  exit 1
fi
/usr/bin/python3 bench/publish.py run "$build/results.md"
