"""plain_labels.py - the tests' plain labelling, in Python alone."""
import numpy as np


def bfs_labels(mask, connectivity):
    """Block ids of the non-zero cells of mask by a flood fill from each
    unlabelled lit cell in scan order: 1, 2, ... in the order of first cells
    (int64, 0 for unlit cells)."""
    lit = np.asarray(mask) != 0
    h, w = lit.shape
    cells = lit.tolist()
    out = [[0] * w for _ in range(h)]
    steps = [(-1, 0), (1, 0), (0, -1), (0, 1)]
    if connectivity == 8:
        steps += [(-1, -1), (-1, 1), (1, -1), (1, 1)]
    n = 0
    for y in range(h):
        for x in range(w):
            if not cells[y][x] or out[y][x]:
                continue
            n += 1
            out[y][x] = n
            todo = [(y, x)]
            while todo:
                cy, cx = todo.pop()
                for dy, dx in steps:
                    ny, nx = cy + dy, cx + dx
                    if 0 <= ny < h and 0 <= nx < w and cells[ny][nx] and not out[ny][nx]:
                        out[ny][nx] = n
                        todo.append((ny, nx))
    return np.array(out, dtype=np.int64).reshape(h, w)
