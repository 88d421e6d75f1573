#!/usr/bin/env bash
# bench/blobscan.sh - the blobscan program on $DATA/scene.txt beside its peers
# in one run:
#   - blobscan, whole run (load, search, report, write out.txt);
#   - OpenCV (Debian python3-opencv, one thread): the grid loaded with numpy,
#     cv2.connectedComponentsWithStats with 4-connectivity timed alone (best of
#     three, its own timer), and the peer's whole run, which also writes a
#     tagged grid;
#   - the I/O floor: cat of the grid into a file the size of the tagged grid.
# Needs BIN (release-built programs) and DATA (bench/gen_inputs.py output).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?set BIN to the folder of release-built programs}" "${DATA:?set DATA to the inputs folder}"

# blobscan writes out.txt in its working directory: run it in a scratch one.
work=$BENCH_TMP/blobscan
mkdir -p "$work"
cd "$work"
grid=$DATA/scene.txt
grid_size "$grid"

cat >"$work/peer.py" <<'EOF'
# The block job done with numpy and OpenCV: parse the grid, label it with
# connectedComponentsWithStats (4-connectivity, one thread), centroids from the
# label sums, tagged grid with the marks written like out.txt.
# argv: GRID OUT TIMEFILE SIZESFILE.
import sys
import time

import cv2
import numpy as np
from peer_grid import load_grid

cv2.setNumThreads(1)
grid_path, out_path, time_path, sizes_path = sys.argv[1:5]
cells, lit = load_grid(grid_path)
h, w = lit.shape
best = None
for _ in range(3):
    t0 = time.perf_counter()
    n, labels, stats, centroids = cv2.connectedComponentsWithStats(lit, connectivity=4, ltype=cv2.CV_32S)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
lut = np.full(n, ord("-"), np.uint8)
lut[1:] = 64 + np.arange(1, n) % 64
rows = np.empty((h, w + 1), np.uint8)
rows[:, :w] = lut[labels]
rows[:, w] = 10
for k in range(1, n):
    rows[int(centroids[k][1]), int(centroids[k][0])] = ord("*")
rows.tofile(out_path)
with open(time_path, "w") as f:
    f.write("%.6f" % best)
with open(sizes_path, "w") as f:
    f.write("\n".join(str(s) for s in sorted(stats[1:, cv2.CC_STAT_AREA])) + "\n")
EOF

echo "-- whole runs and the I/O floor"
measure "blobscan (whole run)" "$cells" "$BIN/blobscan" "$grid"
blob_secs=$SECS
blob_peak=$PEAK_MB
measure "OpenCV peer (whole run, 1 thread)" "$cells" env PYTHONPATH="$here" /usr/bin/python3 "$work/peer.py" "$grid" \
  "$work/peer_out.txt" "$work/label_time" "$work/peer_sizes"
peer_secs=$SECS
measure "cat grid >file (I/O floor)" "$cells" sh -c 'cat "$1" >"$2"' sh "$grid" "$work/floor.txt"
floor_secs=$SECS
label_secs=$(cat "$work/label_time")
report "OpenCV connectedComponentsWithStats alone" "$cells" "$label_secs"

echo "-- ratios (above 1: blobscan is slower)"
ratio "blobscan whole run / OpenCV labelling alone" "$blob_secs" "$label_secs"
ratio "blobscan whole run / OpenCV whole run" "$blob_secs" "$peer_secs"
ratio "blobscan whole run / cat >file floor" "$blob_secs" "$floor_secs"

# Same picture, same blocks: the block sizes of both must agree.
"$BIN/blobscan" "$grid" | awk '/Block size:/ {print $3}' | sort -n >"$work/sizes"
if cmp -s "$work/sizes" "$work/peer_sizes"; then
  echo "block sizes of blobscan and the peer agree ($(wc -l <"$work/sizes") blocks)"
else
  echo "block sizes of blobscan and the peer DIFFER"
fi
awk -v s="$blob_secs" -v l="$label_secs" -v c="$cells" -v p="$blob_peak" 'BEGIN {
  ns = s * 1e9 / c
  printf "target <= 4.00 ns/cell for the whole run: %.2f ns/cell, %s\n", ns, ns <= 4 ? "met" : "MISSED"
  printf "target <= 0.50 x OpenCV labelling: %.2f x, %s\n", s / l, s / l <= 0.5 ? "met" : "MISSED"
  m = p * 1048576 / c
  printf "target peak <= 1.50 x cells in bytes: %.2f x (%d MiB), %s\n", m, p, m <= 1.5 ? "met" : "MISSED" }'
