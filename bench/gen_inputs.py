#!/usr/bin/env python3
"""gen_inputs.py OUTDIR [SIZE] [SCENE]... - writes the benchmark scenes into
OUTDIR: the SCENEs named, by default the first six below.

Every scene is SIZE x SIZE cells (default 8000), written twice: NAME.txt, a
text grid, and NAME.bmp, a 24-bit BMP with lit cells pure red on black.

  large   few large blocks: solid rectangles, square rings with lit centres
          and one serpentine over the top half (today's scene)
  shapes  63 blocks of many shapes, one per tile of an 8 x 8 layout: square
          spirals, annuli, staircases, meshes, combs and crosses (63 so that
          the default report covers every block)
  small   100000 small rectangles (fewer when SIZE is too small for them)
  noise   every cell lit with probability 1/2: millions of blocks
  comb    row 0 lit, then every other column lit down to the bottom: one block
  snake   one serpentine over the whole grid: rows two apart joined at
          alternating ends
  mixed   63 blocks of mixed shapes, one per tile of an 8 x 8 layout:
          rectangles, discs, rings, U shapes, combs, spirals, staircases, one
          mesh and one percolation cluster (the largest cluster of a random
          tile lit with probability 0.65)
  teeth   a comb of two-cell teeth: row 0 lit, then columns lit in pairs
          with one unlit column between pairs, down to the bottom: one block

The scenes are the same for the same SIZE (fixed seeds). A stamp per scene
(NAME.stamp) holding SIZE and a digest of this file keeps scenes already
made; anything else remakes them. mixed needs scipy (python3-scipy), which
also checks that each of its shapes is one block.
"""
import hashlib
import os
import struct
import sys

import numpy as np

SCENES = ("large", "shapes", "small", "noise", "comb", "snake")
ALL_SCENES = SCENES + ("mixed", "teeth")


def large(n):
    """Few large blocks, about 20 at any size."""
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


def spiral(t, gap):
    """A square spiral of track width 1 and gaps of `gap` cells in a t x t tile."""
    a = np.zeros((t, t), dtype=np.uint8)
    top, left, bottom, right = 0, 0, t - 1, t - 1
    step = gap + 1
    while True:
        a[top, left:right + 1] = 1                # top side, left to right
        if bottom - top < step:
            break
        a[top:bottom + 1, right] = 1              # right side, down
        a[bottom, left:right + 1] = 1             # bottom side, right to left
        if right - left < step:
            break
        a[top + step:bottom + 1, left] = 1        # left side, up to below the next turn
        top += step
        left += step
        bottom -= step
        right -= step
        if top > bottom or left > right:
            break
        a[top, left - step:left + 1] = 1          # joins the left side to the next loop
    return a


def annulus(t, thickness):
    y, x = np.mgrid[0:t, 0:t]
    r = np.hypot(y - (t - 1) / 2, x - (t - 1) / 2)
    outer = (t - 1) / 2
    return ((r <= outer) & (r >= outer - thickness)).astype(np.uint8)


def stairs(t, step):
    """A staircase band: each step `step` cells wide and high, two steps thick."""
    a = np.zeros((t, t), dtype=np.uint8)
    for k in range(0, t, step):
        a[k:k + 2 * step, k:k + 2 * step] = 1
    return a


def mesh(t, pitch):
    a = np.zeros((t, t), dtype=np.uint8)
    a[::pitch, :] = 1
    a[:, ::pitch] = 1
    return a


def comb_tile(t, pitch):
    a = np.zeros((t, t), dtype=np.uint8)
    a[0, :] = 1
    a[:, ::pitch] = 1
    return a


def cross(t, width):
    a = np.zeros((t, t), dtype=np.uint8)
    c = t // 2
    a[c - width // 2:c + (width + 1) // 2, :] = 1
    a[:, c - width // 2:c + (width + 1) // 2] = 1
    return a


def shapes(n):
    """63 blocks, one per tile of an 8 x 8 layout (the last tile stays dark)."""
    lit = np.zeros((n, n), dtype=np.uint8)
    tile = n // 8
    t = tile - 2  # one dark cell around every shape keeps the tiles apart
    makers = (
        lambda k: spiral(t, 1 + k % 3),
        lambda k: annulus(t, max(1, t // (4 + k % 5))),
        lambda k: stairs(t, max(1, t // (10 + 3 * (k % 4)))),
        lambda k: mesh(t, 2 + k % 7),
        lambda k: comb_tile(t, 2 + k % 3),
        lambda k: cross(t, max(1, t // (3 + k % 6))),
        lambda k: spiral(t, 2 + 2 * (k % 3)),
    )
    for k in range(63):
        r, c = divmod(k, 8)
        lit[r * tile + 1:r * tile + 1 + t, c * tile + 1:c * tile + 1 + t] = makers[k % len(makers)](k)
    return lit


def small(n):
    """Up to 100000 small rectangles on a lattice, sizes drawn with a fixed seed."""
    rng = np.random.default_rng(12)
    pitch = max(2, n // 317)  # 317 x 317 lattice points hold 100000 blocks
    per_row = n // pitch
    count = min(100000, per_row * per_row)
    lit = np.zeros((n, n), dtype=np.uint8)
    ws = rng.integers(1, pitch, size=count)
    hs = rng.integers(1, pitch, size=count)
    for k in range(count):
        r, c = divmod(k, per_row)
        y, x = r * pitch, c * pitch
        lit[y:y + hs[k], x:x + ws[k]] = 1
    return lit


def noise(n):
    rng = np.random.default_rng(50)
    return (rng.random((n, n), dtype=np.float32) < 0.5).astype(np.uint8)


def comb(n):
    lit = np.zeros((n, n), dtype=np.uint8)
    lit[0, :] = 1
    lit[1:, ::2] = 1
    return lit


def snake(n):
    lit = np.zeros((n, n), dtype=np.uint8)
    lit[::2, :] = 1
    for k, y in enumerate(range(1, n, 2)):
        lit[y, n - 1 if k % 2 == 0 else 0] = 1
    return lit


def rectangle(t, k):
    """A solid rectangle, its sides a different share of the tile for each k."""
    a = np.zeros((t, t), dtype=np.uint8)
    h = max(1, t * (3 + k % 8) // 10)
    w = max(1, t * (10 - k % 5) // 10)
    a[:h, :w] = 1
    return a


def disc(t, k):
    y, x = np.mgrid[0:t, 0:t]
    c = (t - 1) / 2
    radius = c * (6 + k % 5) / 10
    return (np.hypot(y - c, x - c) <= radius).astype(np.uint8)


def ring(t, k):
    """An annulus at least two cells thick, so that its cells join through sides."""
    return annulus(t, max(2, t // (5 + k % 4)))


def u_shape(t, k):
    """Two uprights joined along the bottom."""
    a = np.zeros((t, t), dtype=np.uint8)
    bar = max(1, t // (6 + k % 5))
    a[:, :bar] = 1
    a[:, t - bar:] = 1
    a[t - bar:, :] = 1
    return a


def percolation(t, seed):
    """The largest block (side neighbours) of a tile lit with probability 0.65,
    above the threshold at which a cluster spans the tile."""
    from scipy import ndimage
    rng = np.random.default_rng(seed)
    sites = rng.random((t, t), dtype=np.float32) < 0.65
    labels, count = ndimage.label(sites)
    if count == 0:
        sites[0, 0] = True
        labels, count = ndimage.label(sites)
    sizes = np.bincount(labels.ravel())
    sizes[0] = 0
    return (labels == np.argmax(sizes)).astype(np.uint8)


def mixed(n):
    """63 blocks of mixed shapes, one per tile of an 8 x 8 layout (the last tile
    stays dark): rectangles, discs, rings, U shapes, combs, spirals and
    staircases in turn, with one mesh and one percolation cluster among them."""
    from scipy import ndimage
    lit = np.zeros((n, n), dtype=np.uint8)
    tile = n // 8
    t = tile - 2  # one dark cell around every shape keeps the tiles apart
    makers = (
        lambda j: rectangle(t, j),
        lambda j: disc(t, j),
        lambda j: ring(t, j),
        lambda j: u_shape(t, j),
        lambda j: comb_tile(t, 2 + j % 3),
        lambda j: spiral(t, 1 + j % 3),
        lambda j: stairs(t, max(1, t // (8 + j % 5))),
    )
    for k in range(63):
        if k == 24:
            shape = mesh(t, 2 + t // 64)
        elif k == 45:
            shape = percolation(t, 1700 + n)
        else:
            shape = makers[k % len(makers)](k // len(makers))  # each kind in turn, each time a new size
        if ndimage.label(shape)[1] != 1:
            sys.exit("gen_inputs.py: shape %d of mixed is not one block at size %d" % (k, n))
        r, c = divmod(k, 8)
        lit[r * tile + 1:r * tile + 1 + t, c * tile + 1:c * tile + 1 + t] = shape
    return lit


def teeth(n):
    lit = np.zeros((n, n), dtype=np.uint8)
    lit[0, :] = 1
    lit[1:, 0::3] = 1
    lit[1:, 1::3] = 1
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
    if len(sys.argv) < 2:
        sys.exit("usage: gen_inputs.py OUTDIR [SIZE] [SCENE]...")
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) >= 3 else 8000
    if n < 64:
        sys.exit("gen_inputs.py: SIZE must be at least 64")
    names = sys.argv[3:] or SCENES
    for name in names:
        if name not in ALL_SCENES:
            sys.exit("gen_inputs.py: no scene %s (scenes: %s)" % (name, " ".join(ALL_SCENES)))
    os.makedirs(out, exist_ok=True)
    with open(__file__, "rb") as f:
        want = "%d %s\n" % (n, hashlib.sha256(f.read()).hexdigest())
    for name in names:
        stamp = os.path.join(out, name + ".stamp")
        if os.path.exists(stamp) and open(stamp).read() == want:
            continue
        if os.path.exists(stamp):
            os.remove(stamp)
        lit = globals()[name](n)
        write_grid(os.path.join(out, name + ".txt"), lit)
        write_bmp(os.path.join(out, name + ".bmp"), lit)
        with open(stamp, "w") as f:
            f.write(want)


if __name__ == "__main__":
    main()
