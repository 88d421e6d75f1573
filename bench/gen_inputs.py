#!/usr/bin/env python3
"""gen_inputs.py OUTDIR [SIZE] - writes the benchmark inputs into OUTDIR.

scene.txt  a SIZE x SIZE text grid (default 8000): solid rectangles, square
           rings and one serpentine block of tens of millions of cells at
           8000; well under 63 blocks in all.
scene.bmp  the same scene as a 24-bit BMP, lit cells pure red on black.
big.bmp    a 12000 x 12000 24-bit BMP of the same kind of scene.
Files already made for the same SIZE are kept.
"""
import os
import struct
import sys

import numpy as np


def scene(n):
    """Returns an n x n array of 0/1 (row first), with about 20 blocks."""
    lit = np.zeros((n, n), dtype=np.uint8)
    u = n // 40  # one unit: 200 cells at 8000
    # Serpentine: horizontal runs two rows apart, joined at alternating ends,
    # filling the top half: one block of about n * n / 4 cells.
    top, bottom, left, right = u, n // 2, u, n - u
    lit[top:bottom:2, left:right] = 1
    for k, y in enumerate(range(top, bottom - 2, 2)):
        x = right - 1 if k % 2 == 0 else left
        lit[y:y + 3, x] = 1
    # Solid rectangles along the lower half.
    for i in range(6):
        x0 = u + i * 6 * u
        lit[n // 2 + 2 * u:n // 2 + 8 * u, x0:x0 + 4 * u] = 1
    # Square rings, each with a lit centre block.
    for i in range(6):
        x0 = u + i * 6 * u
        y0 = n // 2 + 10 * u
        lit[y0:y0 + 5 * u, x0:x0 + 5 * u] = 1
        lit[y0 + u // 2:y0 + 5 * u - u // 2, x0 + u // 2:x0 + 5 * u - u // 2] = 0
        lit[y0 + 2 * u:y0 + 3 * u, x0 + 2 * u:x0 + 3 * u] = 1
    return lit


def write_grid(path, lit):
    h, w = lit.shape
    rows = np.empty((h, w + 1), dtype=np.uint8)
    rows[:, :w] = lit + ord("0")
    rows[:, w] = ord("\n")
    with open(path, "wb") as f:
        f.write(b"%d\n%d\n" % (w, h))
        rows.tofile(f)


def write_bmp(path, lit):
    h, w = lit.shape
    row_size = (w * 3 + 3) // 4 * 4
    pixels = np.zeros((h, row_size), dtype=np.uint8)
    pixels[:, 2:w * 3:3] = lit * 255  # BGR order: red is the third byte
    size = row_size * h
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 54 + size, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, size, 2835, 2835, 0, 0))
        pixels[::-1].tofile(f)  # rows are stored bottom-up


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_inputs.py OUTDIR [SIZE]")
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) == 3 else 8000
    os.makedirs(out, exist_ok=True)
    stamp = os.path.join(out, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == str(n):
        return
    lit = scene(n)
    write_grid(os.path.join(out, "scene.txt"), lit)
    write_bmp(os.path.join(out, "scene.bmp"), lit)
    write_bmp(os.path.join(out, "big.bmp"), scene(12000))
    with open(stamp, "w") as f:
        f.write(str(n))


if __name__ == "__main__":
    main()
