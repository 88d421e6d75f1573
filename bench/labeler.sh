#!/usr/bin/env bash
# bench/labeler.sh - the labelling core (one thread, and in bands on
# LABELER_BENCH_THREADS threads, default every core) and class image beside
# OpenCV's connectedComponentsWithStats (one thread and as many threads, the
# same connectivity) on generated scenes of BENCH_SIZE x BENCH_SIZE cells
# (default 8000), best of ROUNDS (default 5), all in one run of
# bench/labeler_bench.cpp. Outputs are compared with OpenCV's and with one
# thread's before any figure is printed. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ make libopencv-core-dev libopencv-imgproc-dev
build=$PWD/build/bench-labeler
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF -DLITGRID_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target labeler_bench >/dev/null
# class image reads its grid from a text file: the scenes are written here.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
"$build/bin/labeler_bench" "${BENCH_SIZE:-8000}" "${ROUNDS:-5}" "$scratch" | tee "$build/labeler.md"
/usr/bin/python3 bench/publish.py labeler "$build/labeler.md"
