"""peer_grid.py - loads a text grid for the numpy/OpenCV peers of the benchmarks."""
import numpy as np


def load_grid(path):
    """Returns (cells, lit): the h x w cell bytes of the grid and its 0/1 uint8 array."""
    raw = np.fromfile(path, dtype=np.uint8)
    ends = np.flatnonzero(raw[:64] == 10)
    w, h = int(raw[:ends[0]].tobytes()), int(raw[ends[0] + 1:ends[1]].tobytes())
    start = ends[1] + 1
    cells = raw[start:start + h * (w + 1)].reshape(h, w + 1)[:, :w]
    return cells, (cells == ord("1")).astype(np.uint8)
