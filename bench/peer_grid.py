"""peer_grid.py - what the numpy/OpenCV peers of the benchmarks share: the grid loader
and the command line."""
import sys

import cv2
import numpy as np


def peer_args():
    """Returns (grid, out, timefile or None) from the command line, with OpenCV on one thread."""
    cv2.setNumThreads(1)
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: %s GRID OUT [TIMEFILE]" % sys.argv[0])
    return sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None


def record_time(path, secs):
    """Appends the seconds of one timed call to path (when there is one)."""
    if path:
        with open(path, "a") as f:
            f.write("%.6f\n" % secs)


def load_grid(path):
    """Returns (cells, lit): the h x w cell bytes of the grid and its 0/1 uint8 array."""
    raw = np.fromfile(path, dtype=np.uint8)
    ends = np.flatnonzero(raw[:64] == 10)
    w, h = int(raw[:ends[0]].tobytes()), int(raw[ends[0] + 1:ends[1]].tobytes())
    start = ends[1] + 1
    cells = raw[start:start + h * (w + 1)].reshape(h, w + 1)[:, :w]
    return cells, (cells == ord("1")).astype(np.uint8)
