"""table_peer.py GRID OUT [TIMEFILE] - the peer of blobscan --format csv: the
grid loaded with numpy and labelled once with cv2.connectedComponentsWithStats
(one thread, 4-connectivity), the labelling with stats alone, which is what the
table is held against. OUT ('-' for none) gets every block's size and box,
one line each, sorted, for the comparison with the table (not timed: the
timed runs give '-'). TIMEFILE gets the seconds of the labelling call alone.
"""
import time

import cv2
import numpy as np
from peer_grid import load_grid, peer_args, record_time


def main():
    grid_path, out_path, time_path = peer_args()
    _, lit = load_grid(grid_path)
    t0 = time.perf_counter()
    n, _, stats, _ = cv2.connectedComponentsWithStats(lit, connectivity=4, ltype=cv2.CV_32S)
    record_time(time_path, time.perf_counter() - t0)
    if out_path == "-":
        return
    s = stats[1:].astype(np.int64)
    x, y, w, h, size = s[:, 0], s[:, 1], s[:, 2], s[:, 3], s[:, 4]
    rows = np.stack([size, x, x + w - 1, y, y + h - 1], axis=1)
    lines = sorted(" ".join(map(str, r)) for r in rows.tolist())
    with open(out_path, "w") as f:
        f.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()
