#!/usr/bin/env bash
# bench/dask.sh [SIZE [CHUNK]] - builds blobscan and the Python package in
# release mode and runs bench/dask_bench.py: litgrid.dask.blocks on a SIZE x
# SIZE zarr mask in CHUNK x CHUNK chunks (default 40000 and 4000) on a
# LocalCluster of one worker process per core, beside the streaming table of
# blobscan on all cores and the chunk-wise scipy recipe. The inputs (a zarr
# array and a text grid of SIZE^2 bytes) are kept in $BENCH_DATA (default
# build/bench-dask/data) for the next run. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" pybind11-dev python3-dev python3-numpy python3-scipy \
  python3-dask python3-distributed python3-zarr
build=$PWD/build/bench-dask
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF -DLITGRID_PYTHON=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$(nproc)" --target blobscan_host litgrid_python >/dev/null
size=${1:-40000} chunk=${2:-4000}
data=${BENCH_DATA:-$build/data}
echo "command: bench/dask.sh $size $chunk (BENCH_ROUNDS=${BENCH_ROUNDS:-2}, BENCH_CONNECTIVITY=${BENCH_CONNECTIVITY:-4})"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
PYTHONPATH=$build/python/module /usr/bin/python3 bench/dask_bench.py "$build/bin/blobscan" "$data" "$size" "$chunk"
