#!/usr/bin/env python3
"""Draws the bundled sample picture, samples/shapes.bmp: 64 x 48 pixels, 24 bits.

Shapes in pure red or white (red channel 255, so lit) on black: a square ring,
a U shape, a solid rectangle, a ring with a lit centre, two cells that touch
only at a corner, and a single cell. A dark red bar (red 200) stays unlit.
Run it from anywhere; it rewrites the picture beside this script.
"""
import os
import struct

W, H = 64, 48
RED, WHITE, DARK = (255, 0, 0), (255, 255, 255), (200, 0, 0)
pixels = [[(0, 0, 0)] * W for _ in range(H)]  # pixels[row][column], row 0 at the top


def rect(x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            pixels[y][x] = colour


def ring(x0, y0, x1, y1, colour):
    for x in range(x0, x1 + 1):
        pixels[y0][x] = pixels[y1][x] = colour
    for y in range(y0, y1 + 1):
        pixels[y][x0] = pixels[y][x1] = colour


ring(3, 3, 16, 14, RED)              # square ring: its centroid falls in the hole
rect(22, 3, 24, 16, WHITE)           # U shape: two arms and a base
rect(30, 3, 32, 16, WHITE)
rect(22, 14, 32, 16, WHITE)
rect(40, 4, 58, 12, RED)             # solid rectangle
ring(4, 24, 12, 32, WHITE)           # ring with a lit cell at its centre
pixels[28][8] = RED
pixels[26][24] = pixels[27][25] = RED  # corner contact: two blocks
pixels[40][50] = WHITE               # a single cell
rect(30, 38, 44, 40, DARK)           # red 200: not lit
rect(40, 22, 60, 24, RED)            # a bar across the right side

row_size = (W * 3 + 3) // 4 * 4
image = bytearray()
for y in range(H - 1, -1, -1):       # BMP rows are stored bottom-up
    row = bytearray()
    for r, g, b in pixels[y]:
        row += bytes((b, g, r))
    row += b"\0" * (row_size - len(row))
    image += row
header = struct.pack("<2sIHHI", b"BM", 54 + len(image), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(image), 2835, 2835, 0, 0)
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shapes.bmp")
with open(out, "wb") as f:
    f.write(header + info + image)
