"""dask_test.py - litgrid.dask against litgrid on the whole mask in memory.

Every case is cut into chunks several ways and run on the threaded scheduler
(and a few on the process pool and on a dask.distributed LocalCluster of
worker processes on loopback): the table must be litgrid.blocks's on the
whole mask, row for row and type for type, and the labels litgrid.labels's.
Small cases are also checked against a plain breadth-first labelling written
here, and larger ones against scipy.ndimage.label where scipy is installed.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import dask
import dask.array as da

import litgrid
import litgrid.dask as ldask
from plain_labels import bfs_labels

try:
    import scipy.ndimage as ndi
except ImportError:
    ndi = None

# A hung cluster fails the run instead of stalling it.
signal.alarm(600)


def filtered(lab, min_size, max_size):
    """lab with blocks outside [min_size, max_size] dropped, renumbered."""
    sizes = np.bincount(lab.ravel())
    keep = (sizes >= min_size) & (sizes <= (max_size if max_size is not None else sizes.max()))
    keep[0] = False
    new = np.cumsum(keep) * keep
    return new[lab]


def grid(text):
    return np.array([[c == "#" for c in r] for r in text.split()], dtype=np.uint8)


def spiral(n):
    """A one-cell-wide square spiral path in an n x n mask, its arms one cell apart."""
    m = np.zeros((n, n), dtype=np.uint8)

    def lit(y, x):
        return 0 <= y < n and 0 <= x < n and m[y, x]

    y, x, d = 0, 0, 0
    m[0, 0] = 1
    steps = [(0, 1), (1, 0), (0, -1), (-1, 0)]
    for _ in range(n * n):
        for turn in range(2):
            dy, dx = steps[(d + turn) % 4]
            ny, nx = y + dy, x + dx
            if 0 <= ny < n and 0 <= nx < n and not m[ny, nx] and not lit(ny + dy, nx + dx):
                y, x, d = ny, nx, (d + turn) % 4
                m[y, x] = 1
                break
        else:
            break
    return m


def comb(h, w, teeth_every=3):
    """A spine along the top row and teeth down every few columns."""
    m = np.zeros((h, w), dtype=np.uint8)
    m[0] = 1
    m[:, ::teeth_every] = 1
    return m


def corner_block(h, w, y, x, kind):
    """Cells that meet only at the corner (y, x) of four chunks: a 2 x 2
    square around it ("square"), or two cells across it on the diagonal
    ("diagonal") or the other diagonal ("anti"), one block at 8-connectivity."""
    m = np.zeros((h, w), dtype=np.uint8)
    if kind == "square":
        m[y - 1:y + 1, x - 1:x + 1] = 1
    elif kind == "diagonal":
        m[y - 1, x - 1] = m[y, x] = 1
    else:
        m[y - 1, x] = m[y, x - 1] = 1
    return m


def random_mask(shape, density, seed):
    return (np.random.default_rng(seed).random(shape) < density).astype(np.uint8)


def cuts(total, sizes):
    """Chunk lengths cycling through sizes until total is covered."""
    out, k = [], 0
    while sum(out) < total:
        out.append(min(sizes[k % len(sizes)], total - sum(out)))
        k += 1
    return tuple(out) or (0,)


def chunkings(shape):
    """Ways to cut shape: square, uneven, rows of one, columns of one, whole."""
    h, w = shape
    return {
        "4 x 4": (cuts(h, [4]), cuts(w, [4])),
        "uneven": (cuts(h, [3, 1, 7, 2]), cuts(w, [5, 1, 2, 9])),
        "rows of one": (cuts(h, [1]), cuts(w, [max(1, w // 3)])),
        "columns of one": (cuts(h, [max(1, h // 2)]), cuts(w, [1])),
        "whole": ((h,), (w,)),
    }


SMALL = [
    ("spiral", spiral(23)),
    ("comb", comb(12, 20)),
    ("comb, teeth one apart", comb(9, 17, 2)),
    ("checkerboard", (np.indices((13, 15)).sum(axis=0) % 2).astype(np.uint8)),
    ("corner square", corner_block(12, 12, 4, 4, "square")),
    ("corner diagonal", corner_block(12, 12, 8, 8, "diagonal")),
    ("corner anti-diagonal", corner_block(12, 12, 8, 4, "anti")),
    ("anti-diagonal", np.fliplr(np.eye(14, dtype=np.uint8))),
    ("diagonal", np.eye(14, dtype=np.uint8)),
    ("U joins late", grid("#.#.#.# #.#.#.# #.#.#.# #######")),
    ("all unlit", np.zeros((9, 11), dtype=np.uint8)),
    ("all lit", np.ones((9, 11), dtype=np.uint8)),
    ("one lit cell", np.pad(np.ones((1, 1), dtype=np.uint8), ((5, 3), (4, 6)))),
    ("random 0.4", random_mask((17, 19), 0.4, 1)),
    ("random 0.6", random_mask((16, 21), 0.6, 2)),
]


class Base(unittest.TestCase):
    def check(self, mask, chunks, name, connectivity=4, min_size=None, max_size=None, reference=None):
        """litgrid.dask on mask cut into chunks against litgrid on the whole."""
        d = da.from_array(mask, chunks=chunks)
        want = litgrid.blocks(mask, connectivity=connectivity, min_size=min_size or 0, max_size=max_size)
        got = ldask.blocks(d, connectivity=connectivity, min_size=min_size, max_size=max_size)
        self.assertEqual(list(got), list(want), name)
        for c in want:
            self.assertEqual(got[c].dtype, want[c].dtype, f"{name}: column {c}")
            self.assertTrue(np.array_equal(got[c], want[c]), f"{name}: column {c} differs")
        lazy = ldask.labels(d, connectivity=connectivity, min_size=min_size, max_size=max_size)
        self.assertIsInstance(lazy, da.Array, name)
        self.assertEqual(lazy.chunks, d.chunks, name)
        lab = lazy.compute()
        self.assertEqual(lab.dtype, np.int32, name)
        whole, _ = litgrid.labels(mask, connectivity=connectivity, min_size=min_size or 0, max_size=max_size)
        self.assertTrue(np.array_equal(lab, whole), f"{name}: labels differ")
        if reference is not None:
            self.assertTrue(np.array_equal(lab, reference), f"{name}: labels differ from the reference")
        return got


class Small(Base):
    def test_against_litgrid_and_plain_labelling(self):
        for name, mask in SMALL:
            for connectivity in (4, 8):
                ref = bfs_labels(mask, connectivity)
                for cname, chunks in chunkings(mask.shape).items():
                    self.check(mask, chunks, f"{name}, {cname}, {connectivity}-connected",
                               connectivity, reference=ref)

    def test_bands_inside_chunks(self):
        # Chunks labelled in bands of a few rows, and of single rows, then
        # joined, for the table and for the labels; and in one band.
        saved = ldask._BAND_CELLS
        try:
            for band in [1, 7, 30, 10**6]:
                ldask._BAND_CELLS = band
                for name, mask in SMALL[:6]:
                    for connectivity in (4, 8):
                        self.check(mask, (cuts(mask.shape[0], [5, 6]), cuts(mask.shape[1], [7])),
                                   f"{name}, bands of {band} cells, {connectivity}-connected",
                                   connectivity, reference=bfs_labels(mask, connectivity))
        finally:
            ldask._BAND_CELLS = saved

    def test_empty_and_zero_size_chunks(self):
        mask = np.zeros((12, 14), dtype=np.uint8)
        mask[1:3, 1:3] = 1
        mask[9:12, 10:14] = 1
        for chunks in [((4, 4, 4), (7, 7)), ((0, 6, 0, 6), (0, 7, 7, 0)), ((12,), (14,))]:
            for connectivity in (4, 8):
                self.check(mask, chunks, f"chunks {chunks}, {connectivity}-connected", connectivity,
                           reference=bfs_labels(mask, connectivity))
        for shape, chunks in [((0, 0), ((0,), (0,))), ((0, 5), ((0,), (2, 3))), ((4, 0), ((1, 3), (0,)))]:
            got = self.check(np.zeros(shape, dtype=np.uint8), chunks, f"shape {shape}")
            self.assertEqual(len(got["id"]), 0)

    def test_size_filters_after_the_join(self):
        # Every piece of the spiral and the comb is small in its own chunk;
        # the whole blocks are not.
        masks = [("spiral", spiral(23)), ("comb", comb(12, 20)), ("random", random_mask((20, 24), 0.5, 3))]
        for name, mask in masks:
            for connectivity in (4, 8):
                ref = bfs_labels(mask, connectivity)
                sizes = np.bincount(ref.ravel())[1:]
                for lo, hi in [(0, None), (2, None), (int(sizes.max()), None), (3, 3), (2, 40),
                               (10**9, None), (0, 0), (7, 2)]:
                    self.check(mask, (cuts(mask.shape[0], [4]), cuts(mask.shape[1], [3])),
                               f"{name} sizes [{lo}, {hi}], {connectivity}-connected", connectivity,
                               min_size=lo, max_size=hi, reference=filtered(ref, lo, hi))

    def test_dtypes(self):
        lit = random_mask((15, 17), 0.5, 4) != 0
        for dtype, on in [(bool, True), (np.int16, -3), (np.uint32, 1 << 24), (np.float32, 0.5),
                          (np.float64, np.nan)]:
            mask = np.where(lit, dtype(on), dtype(0)).astype(dtype)
            lab = ldask.labels(da.from_array(mask, chunks=(4, 5))).compute()
            self.assertTrue(np.array_equal(lab, litgrid.labels(lit)[0]), str(np.dtype(dtype)))

    def test_bad_arguments(self):
        d = da.zeros((4, 4), chunks=2, dtype=np.uint8)
        for call, kwargs in [(ldask.blocks, {"connectivity": 6}), (ldask.labels, {"connectivity": 0}),
                             (ldask.blocks, {"min_size": -1}), (ldask.blocks, {"max_size": -2})]:
            with self.assertRaises(ValueError):
                call(d, **kwargs)
        with self.assertRaises(ValueError):
            ldask.blocks(da.zeros((2, 2, 2), chunks=1))
        with self.assertRaises(ValueError):
            ldask.blocks(da.zeros((2, 2), dtype=complex))


def summary_of(lab):
    """What the core's chunk summary holds, from a label array (ids in scan
    order of first cells), with numpy: exact uint64 sums, boxes, first cells
    and the four edges."""
    h, w = lab.shape
    flat = lab.ravel()
    n = int(flat.max()) if flat.size else 0
    lit = np.flatnonzero(flat)
    ids = flat[lit].astype(np.int64) - 1
    ys, xs = np.divmod(lit, w)
    t = {"size": np.bincount(ids, minlength=n).astype(np.int64)}
    for name, v in (("x", xs), ("y", ys)):
        lo, hi = np.full(n, np.iinfo(np.int64).max), np.full(n, -1, dtype=np.int64)
        np.minimum.at(lo, ids, v)
        np.maximum.at(hi, ids, v)
        t[name + "min"], t[name + "max"] = lo, hi
        total = np.zeros(n, dtype=np.uint64)
        np.add.at(total, ids, v.astype(np.uint64))
        t["sum_" + name] = total
    first = np.full(n, flat.size, dtype=np.int64)
    np.minimum.at(first, ids, lit)
    t["first_y"], t["first_x"] = np.divmod(first, w)
    if h and w:
        t["top"], t["bottom"], t["left"], t["right"] = lab[0], lab[-1], lab[:, 0], lab[:, -1]
    else:
        t["top"] = t["bottom"] = t["left"] = t["right"] = np.zeros(0, dtype=np.uint32)
    return t


def two_rectangles():
    """Two blocks at either connectivity, numbered by hand: the sums of the
    first pass 2^32, a bar cut out of the second."""
    lab = np.zeros((2000, 2600), dtype=np.int64)
    lab[1:1995, 700:2599] = 1
    lab[3:1990, 2:690] = 2
    lab[500:520, 2:600] = 0
    return lab


class ChunkSummary(unittest.TestCase):
    """The core's summary of one chunk, against a label array measured with numpy."""

    def test_records_and_edges(self):
        cases = [(name, mask, c, bfs_labels(mask, c)) for name, mask in SMALL for c in (4, 8)]
        random = random_mask((23, 31), 0.55, 10)
        cases += [("random, transposed floats", np.asfortranarray(random.astype(np.float64)), 4,
                   bfs_labels(random, 4)),
                  ("one row", random[:1], 8, bfs_labels(random[:1], 8)),
                  ("one column", random[:, :1], 4, bfs_labels(random[:, :1], 4)),
                  ("empty", np.zeros((0, 5), dtype=np.uint8), 4, np.zeros((0, 5), dtype=np.int64))]
        big = two_rectangles()
        cases += [(f"two rectangles, {c}-connected", (big != 0).astype(np.uint8), c, big) for c in (4, 8)]
        for name, mask, connectivity, lab in cases:
            got = litgrid._litgrid._chunk_summary(mask, connectivity)
            want = summary_of(lab)
            self.assertEqual(sorted(got), sorted(want), name)
            for k, v in want.items():
                kind = np.uint32 if k in ("top", "bottom", "left", "right") else \
                    np.uint64 if k.startswith("sum_") else np.int64
                self.assertEqual(got[k].dtype, kind, f"{name}: {k}")
                self.assertTrue(np.array_equal(got[k], v), f"{name}: {k} differs")
        self.assertGreater(int(summary_of(big)["sum_x"][0]), 1 << 32)

    def test_bad_arguments(self):
        with self.assertRaises(ValueError):
            litgrid._litgrid._chunk_summary(np.ones((2, 2)), 6)
        with self.assertRaises(ValueError):
            litgrid._litgrid._chunk_summary(np.ones((2, 2, 2)), 4)


class Larger(Base):
    """Shapes over many chunks, against scipy.ndimage.label where installed."""

    def scipy_labels(self, mask, connectivity):
        if ndi is None:
            return None
        structure = ndi.generate_binary_structure(2, 1 if connectivity == 4 else 2)
        return ndi.label(mask, structure=structure)[0]  # numbered in scan order

    def test_shapes_over_many_chunks(self):
        cases = [
            ("spiral", spiral(301), ((37, 41, 50, 13) * 8, (29, 60, 31) * 11)),
            ("comb", comb(150, 400, 4), ((7, 100, 43), (33,) * 13)),
            ("checkerboard", (np.indices((120, 130)).sum(axis=0) % 2).astype(np.uint8), ((11, 13) * 6, (17,) * 8)),
            ("random 0.55", random_mask((400, 380), 0.55, 5), ((64,) * 7, (50, 27) * 8)),
            ("random 0.3", random_mask((257, 513), 0.3, 6), ((1, 127, 129), (513,))),
            ("tall random", random_mask((600, 3), 0.6, 7), ((20,) * 30, (1, 1, 1))),
        ]
        for name, mask, chunks in cases:
            chunks = tuple(cuts(n, list(c)) for n, c in zip(mask.shape, chunks))
            for connectivity in (4, 8):
                self.check(mask, chunks, f"{name}, {connectivity}-connected", connectivity,
                           reference=self.scipy_labels(mask, connectivity))

    def test_large_sums(self):
        # Sums past 2^24 and 2^32: the single-precision centroid and the means
        # of merged pieces must come out as on the whole mask.
        mask = np.zeros((3000, 3100), dtype=bool)
        mask[5:2995, 3:3097] = True
        mask[100:200, 100:3000] = False
        for connectivity in (4, 8):
            self.check(mask, ((700, 1300, 1000), (900, 1100, 1100)), f"large, {connectivity}-connected",
                       connectivity, reference=self.scipy_labels(mask, connectivity))

    def test_zarr_on_disk(self):
        try:
            import zarr
        except ImportError:
            self.skipTest("zarr is missing (python3-zarr)")
        mask = random_mask((300, 200), 0.55, 8)
        with tempfile.TemporaryDirectory() as tmp:
            z = zarr.open(os.path.join(tmp, "mask.zarr"), mode="w", shape=mask.shape, chunks=(64, 48), dtype="u1")
            z[:] = mask
            d = da.from_zarr(os.path.join(tmp, "mask.zarr"))
            got = ldask.blocks(d, connectivity=8)
            want = litgrid.blocks(mask, connectivity=8)
            for c in want:
                self.assertTrue(np.array_equal(got[c], want[c]), f"zarr: column {c}")


class Schedulers(Base):
    CASES = [
        ("spiral", spiral(61), ((9, 7) * 5, (11,) * 6)),
        ("checkerboard", (np.indices((40, 42)).sum(axis=0) % 2).astype(np.uint8), ((5, 3) * 5, (7,) * 6)),
        ("corner diagonal", corner_block(20, 20, 10, 10, "diagonal"),
         ((10, 10), (10, 10))),
        ("random", random_mask((120, 90), 0.55, 9), ((13,) * 10, (20,) * 5)),
    ]

    def run_cases(self, where):
        for name, mask, chunks in self.CASES:
            chunks = tuple(cuts(n, list(c)) for n, c in zip(mask.shape, chunks))
            for connectivity in (4, 8):
                self.check(mask, chunks, f"{name}, {connectivity}-connected, {where}", connectivity,
                           min_size=2, reference=filtered(bfs_labels(mask, connectivity), 2, None))

    def test_process_pool(self):
        with dask.config.set(scheduler="processes", num_workers=2):
            self.run_cases("process pool")

    def test_local_cluster(self):
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            self.skipTest("dask.distributed is missing (python3-distributed)")
        with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", silence_logs=40) as cluster, Client(cluster):
            self.run_cases("LocalCluster")


class WithoutDask(unittest.TestCase):
    def test_import_says_what_to_install(self):
        code = ("import sys; sys.modules['dask'] = None\n"
                "import litgrid\n"
                "try:\n    import litgrid.dask\nexcept ImportError as e:\n    print(e)\n")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        self.assertIn("python3-dask", out.stdout)
        self.assertEqual(out.stdout.count("\n"), 1, out.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=1)
