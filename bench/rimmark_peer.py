"""rimmark_peer.py GRID OUT [TIMEFILE] - rimmark's whole job done with numpy and
OpenCV (Debian python3-opencv, one thread), to the same bytes.

Parses the grid, takes the centroid from integer sums, counts each cell's
3 x 3 neighbourhood once with cv2.filter2D, applies the 3..6 rule, copies the
border, marks the centroid 'X' and writes the rows to OUT; prints the two
centroid lines. TIMEFILE gets one line per run: the seconds of the filter2D
call alone.
"""
import time

import cv2
import numpy as np
from peer_grid import load_grid, peer_args, record_time


def main():
    grid_path, out_path, time_path = peer_args()
    cells, lit = load_grid(grid_path)
    h, w = lit.shape
    n = int(lit.sum(dtype=np.int64))
    cx = float(np.dot(lit.sum(axis=0, dtype=np.int64), np.arange(w, dtype=np.int64))) / n
    cy = float(np.dot(lit.sum(axis=1, dtype=np.int64), np.arange(h, dtype=np.int64))) / n
    kernel = np.ones((3, 3), np.float32)
    t0 = time.perf_counter()
    counts = cv2.filter2D(lit, -1, kernel, borderType=cv2.BORDER_CONSTANT)
    filter_secs = time.perf_counter() - t0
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
    record_time(time_path, filter_secs)


if __name__ == "__main__":
    main()
