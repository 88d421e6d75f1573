#!/usr/bin/env bash
# bench/python.sh [SIZE] - builds the Python module in release mode and times
# litgrid.blocks and litgrid.labels beside skimage and OpenCV on SIZE x SIZE
# masks (default 8000; bench/python_bench.py says which and how). Prints the
# table and the command. Not part of the tests: figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" pybind11-dev python3-dev python3-numpy python3-skimage python3-opencv
build=$PWD/build/bench-python
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF -DLITGRID_PYTHON=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$(nproc)" --target litgrid_python >/dev/null
size=${1:-${BENCH_SIZE:-8000}}
echo "command: bench/python.sh $size (BENCH_ROUNDS=${BENCH_ROUNDS:-5}, BENCH_CONNECTIVITY=${BENCH_CONNECTIVITY:-4})"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
PYTHONPATH=$build/python/module /usr/bin/python3 bench/python_bench.py "$size" | tee "$build/python.md"
/usr/bin/python3 bench/publish.py python "$build/python.md"
