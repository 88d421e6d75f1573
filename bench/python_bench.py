#!/usr/bin/env python3
"""python_bench.py [SIZE] - times litgrid.blocks and litgrid.labels beside
skimage.measure.label + regionprops_table and OpenCV's
connectedComponentsWithStats (one thread) on the SIZE x SIZE scenes of the
other benchmarks (default 8000), made in memory by bench/gen_inputs.py:
large, shapes, small, noise, comb, snake.

Each contestant does the whole job once per timed call (labels and the table
of sizes, boxes and centroids), on the same uint8 array; rounds interleave
the contestants; the best of BENCH_ROUNDS (default 5) is kept. A contestant
whose first call takes more than BENCH_SLOW seconds (default 30) is timed by
that one call and marked so. Block sizes are compared across contestants, and
our labels with skimage's cell for cell (both number blocks in scan order).
Connectivity: BENCH_CONNECTIVITY (4 or 8, default 4); BENCH_SCENES=a,b picks
scenes.
"""
import os
import sys
import time

import numpy as np

import litgrid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_inputs  # noqa: E402  the scenes of the other benchmarks, made the same way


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
    scenes = [(name, lambda name=name: getattr(gen_inputs, name)(n)) for name in gen_inputs.SCENES]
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
