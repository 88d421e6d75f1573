#!/usr/bin/env python3
"""python_bench.py [SIZE] - times litgrid.blocks and litgrid.labels beside
skimage.measure.label + regionprops_table and OpenCV's
connectedComponentsWithStats (one thread), on SIZE x SIZE masks (default 8000)
made here with numpy:

  large   few large blocks: a serpentine of a quarter of the cells, solid
          rectangles and rings with a block inside (bench/gen_inputs.py)
  shapes  thousands of random rectangles, disks and rings, overlapping
  small   100000 small blocks of 1 to 5 x 1 to 5 cells on a lattice
  noise   every cell lit with probability 1/2
  combs   two interleaved combs: the teeth of each meet only at its spine,
          at the top or the bottom row, so every merge waits for the end

Each contestant does the whole job once per timed call, on the same uint8
array; rounds interleave the contestants; the best of BENCH_ROUNDS (default
5) is kept; a contestant whose first call takes more than BENCH_SLOW seconds
(default 30) is timed by that one call and marked so. Block counts and sizes are compared across contestants, and our
labels against skimage's cell for cell (both number blocks in scan order).
Connectivity: BENCH_CONNECTIVITY (4 or 8, default 4).
"""
import os
import sys
import time

import numpy as np

import litgrid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_inputs import scene  # noqa: E402  the few-large-blocks scene of the other benchmarks


def shapes(n, rng):
    m = np.zeros((n, n), dtype=np.uint8)
    ys, xs = np.ogrid[:n, :n]
    for _ in range(max(1, n * n // 20000)):
        kind = rng.integers(3)
        r = int(rng.integers(2, max(3, n // 80)))
        cy, cx = (int(v) for v in rng.integers(0, n, 2))
        y0, y1, x0, x1 = max(0, cy - r), min(n, cy + r + 1), max(0, cx - r), min(n, cx + r + 1)
        if kind == 0:
            m[y0:y1, x0:x1] = 1
            continue
        d = (ys[y0:y1] - cy) ** 2 + (xs[:, x0:x1] - cx) ** 2
        inside = d <= r * r if kind == 1 else (d <= r * r) & (d >= (r * 2 // 3) ** 2)
        m[y0:y1, x0:x1] |= inside.astype(np.uint8)
    return m


def small(n, rng, count=100000):
    m = np.zeros((n, n), dtype=np.uint8)
    side = int(np.ceil(np.sqrt(count)))
    step = n // side
    for k in range(min(count, side * side)):
        y, x = (k // side) * step, (k % side) * step
        h, w = (int(v) for v in rng.integers(1, 6, 2))
        m[y:y + h, x:x + w] = 1
    return m


def combs(n):
    m = np.zeros((n, n), dtype=np.uint8)
    m[0, :] = 1           # the top comb's spine
    m[:n - 2, 0::4] = 1   # its teeth, stopping two rows short of the bottom
    m[n - 1, :] = 1       # the bottom comb's spine
    m[2:, 2::4] = 1       # its teeth, between the others, clear of the top spine
    return m


def contestants(connectivity):
    import cv2
    from skimage.measure import label, regionprops_table
    cv2.setNumThreads(1)

    def ours_blocks(m):
        t = litgrid.blocks(m, connectivity=connectivity)
        return None, t["size"]

    def ours_labels(m):
        lab, t = litgrid.labels(m, connectivity=connectivity)
        return lab, t["size"]

    def skimage(m):
        lab = label(m, connectivity=1 if connectivity == 4 else 2)
        t = regionprops_table(lab, properties=("label", "area", "bbox", "centroid"))
        return lab, t["area"]

    def opencv(m):
        n, lab, stats, _ = cv2.connectedComponentsWithStats(m, connectivity=connectivity,
                                                            ltype=cv2.CV_32S)
        return None, stats[1:, cv2.CC_STAT_AREA]

    return [("litgrid.blocks", ours_blocks), ("litgrid.labels", ours_labels),
            ("skimage label + regionprops_table", skimage),
            ("OpenCV connectedComponentsWithStats (1 thread)", opencv)]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    connectivity = int(os.environ.get("BENCH_CONNECTIVITY", "4"))
    rng = np.random.default_rng(2026)
    scenes = [("large", lambda: scene(n)), ("shapes", lambda: shapes(n, rng)),
              ("small", lambda: small(n, rng)),
              ("noise", lambda: (rng.random((n, n)) < 0.5).astype(np.uint8)),
              ("combs", lambda: combs(n))]
    slow = float(os.environ.get("BENCH_SLOW", "30"))
    only = os.environ.get("BENCH_SCENES")
    failed = False
    print(f"{n} x {n} masks, {connectivity}-connected, best of {rounds}")
    print(f"{'scene':8} {'blocks':>9}  {'contestant':48} {'seconds':>8} {'vs blocks':>9}")
    for name, make in scenes:
        if only and name not in only.split(","):
            continue
        m = np.ascontiguousarray(make(), dtype=np.uint8)
        runs = contestants(connectivity)
        best = [float("inf")] * len(runs)
        outputs = [None] * len(runs)
        once = [False] * len(runs)
        for r in range(rounds):
            for k, (_, call) in enumerate(runs):
                if once[k]:
                    continue
                t0 = time.perf_counter()
                out = call(m)
                best[k] = min(best[k], time.perf_counter() - t0)
                # A contestant that needs minutes for one call is timed once.
                once[k] = r == 0 and best[k] > slow
                outputs[k] = out
                del out
        sizes = [np.sort(np.asarray(o[1])) for o in outputs]
        for k in range(1, len(runs)):
            if not np.array_equal(sizes[k], sizes[0]):
                print(f"MISMATCH on {name}: block sizes of {runs[k][0]} differ", file=sys.stderr)
                failed = True
        if not np.array_equal(outputs[1][0], outputs[2][0]):
            print(f"MISMATCH on {name}: litgrid.labels differ from skimage's", file=sys.stderr)
            failed = True
        for k, (label, _) in enumerate(runs):
            mark = " (one run: over BENCH_SLOW seconds)" if once[k] else ""
            print(f"{name:8} {len(sizes[0]):9d}  {label:48} {best[k]:8.3f} {best[k] / best[0]:8.2f}x{mark}")
        outputs = None
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
