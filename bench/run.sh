#!/usr/bin/env bash
# bench/run.sh - builds the toolkit in release mode, generates the inputs
# (8000 x 8000 grids and pictures, a 12000 x 12000 picture) and runs every
# program beside its peers in one run, printing each figure and each ratio.
# Not part of the tests: figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy python3-opencv time
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export BIN=$build/bin DATA=$build/data
export BENCH_TMP=$build/tmp
mkdir -p "$BENCH_TMP"
/usr/bin/python3 bench/gen_inputs.py "$DATA" "${BENCH_SIZE:-8000}"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
for piece in bmpgrid blobscan rimmark; do
  if [ -f "bench/$piece.sh" ]; then
    echo "== $piece"
    bash "bench/$piece.sh"
  fi
done
