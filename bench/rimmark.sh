#!/usr/bin/env bash
# bench/rimmark.sh - rimmark on $DATA/scene.txt beside its peers in one run:
#   - rimmark, whole run (read, centroid, outline, write);
#   - OpenCV (Debian python3-opencv, one thread): the same job done with
#     cv2.filter2D and a 3 x 3 kernel of ones, timed whole and the filter2D
#     call alone (best of three, its own timer);
#   - the I/O floor: cat of the grid to nowhere, and into a file.
# Needs BIN (release-built programs) and DATA (bench/gen_inputs.py output).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?set BIN to the folder of release-built programs}" "${DATA:?set DATA to the inputs folder}"

# rimmark writes beside its input: work on a copy so DATA stays as generated.
work=$BENCH_TMP/rimmark
mkdir -p "$work"
cp "$DATA/scene.txt" "$work/scene.txt"
grid=$work/scene.txt
grid_size "$grid"

cat >"$work/peer.py" <<'EOF'
# The outline job done with numpy and OpenCV: parse the grid, centroid from
# integer sums, 3 x 3 counts with cv2.filter2D, the 3..6 rule, border copied,
# centroid marked, rows written. argv: GRID OUT TIMEFILE.
import sys
import time

import cv2
import numpy as np
from peer_grid import load_grid

cv2.setNumThreads(1)
grid_path, out_path, time_path = sys.argv[1:4]
cells, lit = load_grid(grid_path)
h, w = lit.shape
n = int(lit.sum(dtype=np.int64))
cx = float(np.dot(lit.sum(axis=0, dtype=np.int64), np.arange(w, dtype=np.int64))) / n
cy = float(np.dot(lit.sum(axis=1, dtype=np.int64), np.arange(h, dtype=np.int64))) / n
kernel = np.ones((3, 3), np.float32)
best = None
for _ in range(3):
    t0 = time.perf_counter()
    counts = cv2.filter2D(lit, -1, kernel, borderType=cv2.BORDER_CONSTANT)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
lut = np.full(256, ord("0"), np.uint8)
lut[3:7] = ord("1")
rows = np.empty((h, w + 1), np.uint8)
rows[:, :w] = lut[counts]
rows[:, w] = 10
rows[0, :w] = cells[0]
rows[-1, :w] = cells[-1]
rows[:, 0] = cells[:, 0]
rows[:, w - 1] = cells[:, w - 1]
x, y = int(np.float32(cx)), int(np.float32(cy))
if 0 < x < w - 1 and 0 < y < h - 1:
    rows[y, x] = ord("X")
rows.tofile(out_path)
print("xCentroid: %f\nyCentroid: %f" % (np.float32(cx), np.float32(cy)))
with open(time_path, "w") as f:
    f.write("%.6f" % best)
EOF

echo "-- whole runs and the I/O floor"
measure "rimmark (whole run)" "$cells" "$BIN/rimmark" "$grid"
rim_secs=$SECS
measure "OpenCV peer (whole run, 1 thread)" "$cells" env PYTHONPATH="$here" /usr/bin/python3 "$work/peer.py" "$grid" "$work/peer_b.txt" "$work/filter_time"
peer_secs=$SECS
measure "cat grid >/dev/null (read floor)" "$cells" cat "$grid"
cat_secs=$SECS
measure "cat grid >file (read + write floor)" "$cells" sh -c 'cat "$1" >"$2"' sh "$grid" "$work/copy.txt"
copy_secs=$SECS
filter_secs=$(cat "$work/filter_time")
report "OpenCV filter2D 3x3 alone (best of 3)" "$cells" "$filter_secs"

echo "-- ratios (above 1: rimmark is slower)"
ratio "rimmark whole run / OpenCV whole run" "$rim_secs" "$peer_secs"
ratio "rimmark whole run / OpenCV filter2D alone" "$rim_secs" "$filter_secs"
ratio "rimmark whole run / cat >file floor" "$rim_secs" "$copy_secs"
ratio "rimmark whole run / cat >/dev/null floor" "$rim_secs" "$cat_secs"

# Same job, same answer: the peer's outline grid must match byte for byte.
if cmp -s "$work/scene_b.txt" "$work/peer_b.txt"; then
  echo "outline grids of rimmark and the peer agree"
else
  echo "outline grids of rimmark and the peer DIFFER"
fi
awk -v s="$rim_secs" -v c="$cells" 'BEGIN {
  ns = s * 1e9 / c
  printf "target <= 3.00 ns/cell for the whole run: %.2f ns/cell, %s\n", ns, ns <= 3 ? "met" : "MISSED" }'
