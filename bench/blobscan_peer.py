"""blobscan_peer.py GRID OUT [TIMEFILE] - blobscan's whole job done with numpy
and OpenCV (Debian python3-opencv, one thread), to the same bytes.

Parses the grid, labels it once with cv2.connectedComponentsWithStats
(4-connectivity), takes the blocks in scan order of their first cell, prints
blobscan's six-line report for the first 63 of them, and writes to OUT the
tagged grid that blobscan writes to out.txt: '-' for unlit cells, the tag
(code 64 + n) for the cells of the n-th block, '1' for the cells of blocks
after the 63rd, and '*' at each reported centroid: float32(sum) / float32(size)
truncated, kept inside the block's box. Exits 3, as blobscan does, when there
are more than 63 blocks. TIMEFILE gets one line per run: the seconds of the
labelling call alone.
"""
import sys
import time

import cv2
import numpy as np
from peer_grid import load_grid, peer_args, record_time

MAX_BLOCKS = 63
FIRST_TAG = 65


def truncated_mean(total, size, lo, hi):
    q = np.float32(np.int64(total)) / np.float32(size)
    if not q >= lo:
        return lo
    if q >= hi:
        return hi
    return int(q)


def first_blocks(labels, stats, count):
    """The labels of the first `count` blocks in scan order of their first cell."""
    top = stats[1:, cv2.CC_STAT_TOP]
    if len(top) > count:
        last_top = np.partition(top, count - 1)[count - 1]
        candidates = np.flatnonzero(top <= last_top) + 1
    else:
        candidates = np.arange(1, len(top) + 1)
    first_col = {}
    for r in np.unique(stats[candidates, cv2.CC_STAT_TOP]):
        found, where = np.unique(labels[r], return_index=True)
        first_col.update(zip(found.tolist(), where.tolist()))
    key = [(int(stats[k, cv2.CC_STAT_TOP]), first_col[int(k)], int(k)) for k in candidates]
    return [k for _, _, k in sorted(key)[:count]]


def main():
    grid_path, out_path, time_path = peer_args()
    _, lit = load_grid(grid_path)
    h, w = lit.shape
    t0 = time.perf_counter()
    n, labels, stats, _ = cv2.connectedComponentsWithStats(lit, connectivity=4, ltype=cv2.CV_32S)
    label_secs = time.perf_counter() - t0
    order = first_blocks(labels, stats, MAX_BLOCKS + 1) if n > 1 else []
    stopped = len(order) > MAX_BLOCKS
    order = order[:MAX_BLOCKS]

    lut = np.full(n, ord("1"), np.uint8)
    lut[0] = ord("-")
    report = []
    marks = []
    for i, k in enumerate(order):
        x0, y0, bw, bh, size = (int(v) for v in stats[k, :5])
        tag = FIRST_TAG + i
        lut[k] = tag
        inside = labels[y0:y0 + bh, x0:x0 + bw] == k
        col_sum = int(np.dot(inside.sum(axis=0, dtype=np.int64), np.arange(x0, x0 + bw, dtype=np.int64)))
        row_sum = int(np.dot(inside.sum(axis=1, dtype=np.int64), np.arange(y0, y0 + bh, dtype=np.int64)))
        cx = truncated_mean(col_sum, size, x0, x0 + bw - 1)
        cy = truncated_mean(row_sum, size, y0, y0 + bh - 1)
        marks.append((cy, cx))
        report.append(b"Block %c: \n   Block size: %d\n   X(min,max): %d,%d\n   Y(min.max): %d,%d\n"
                      b"   Centroid X: %d\n   Centroid Y: %d\n"
                      % (tag, size, x0, x0 + bw - 1, y0, y0 + bh - 1, cx, cy))
    sys.stdout.buffer.write(b"".join(report))
    sys.stdout.flush()

    rows = np.empty((h, w + 1), np.uint8)
    np.take(lut, labels, out=rows[:, :w])
    rows[:, w] = 10
    for cy, cx in marks:
        rows[cy, cx] = ord("*")
    rows.tofile(out_path)
    record_time(time_path, label_secs)
    sys.exit(3 if stopped else 0)


if __name__ == "__main__":
    main()
