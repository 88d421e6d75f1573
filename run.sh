#!/usr/bin/env bash
# run.sh [PICTURE.bmp] - installs what is missing, builds, and analyses a picture
# (the bundled sample when none is given): the picture's text grid, its block
# report and tagged grid, and its outline grid.
set -euo pipefail
picture=${1:-}
[ -n "$picture" ] && picture=$(realpath -- "$picture")
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
bin=$PWD/build/release/bin
[ -n "$picture" ] || picture=$PWD/samples/shapes.bmp

# The tools write beside their input, so work on a copy in a scratch folder.
work=$PWD/build/run
rm -rf "$work"
mkdir -p "$work"
cp -- "$picture" "$work/picture.bmp"
cd "$work"
echo "== text grid of $picture (bmpgrid)"
"$bin/bmpgrid" picture.bmp
cat picture.txt
if [ -x "$bin/blobscan" ]; then
  echo "== blocks (blobscan --grid)"
  "$bin/blobscan" --grid picture.txt
fi
if [ -x "$bin/rimmark" ]; then
  echo "== outline (rimmark)"
  "$bin/rimmark" picture.txt
  cat picture_b.txt
fi
