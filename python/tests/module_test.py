"""module_test.py - the installed module litgrid against scipy.ndimage.label.

The reference is independent of the toolkit: scipy labels the cells, and
numpy measures each block (sizes, boxes, sums, single-precision centroid).
"""
import os
import struct
import tempfile
import threading
import time
import unittest

import numpy as np
import scipy.ndimage as ndi

import litgrid
from plain_labels import bfs_labels

# Under the sanitizers (module_test.sh says so) the thread sweeps take fewer
# counts: every code path still runs, at a tenth of the speed.
SANITIZED = bool(os.environ.get("LITGRID_TEST_SANITIZED"))

COLUMNS = ["id", "tag", "size", "xmin", "xmax", "ymin", "ymax",
           "centroid_x", "centroid_y", "mean_x", "mean_y"]
STRUCTURE = {4: ndi.generate_binary_structure(2, 1), 8: np.ones((3, 3), dtype=bool)}


def reference(mask, connectivity=4, min_size=0, max_size=None):
    """(labels, table) of mask computed with scipy and numpy alone."""
    lit = np.asarray(mask) != 0
    lab, n = ndi.label(lit, structure=STRUCTURE[connectivity])
    flat = lab.ravel()
    # scipy numbers blocks in the scan order of their first cell, as litgrid
    # does: checked here, so that the comparison below needs no mapping.
    ids, first = np.unique(flat, return_index=True)
    ids, first = ids[ids > 0], first[ids > 0]
    assert np.array_equal(ids[np.argsort(first, kind="stable")], np.arange(1, n + 1)), \
        "scipy's ids are not in scan order"
    h, w = lit.shape
    ys, xs = np.indices((h, w))
    size = np.bincount(flat, minlength=n + 1)[1:].astype(np.int64)
    col_sum = np.bincount(flat, weights=xs.ravel(), minlength=n + 1)[1:]
    row_sum = np.bincount(flat, weights=ys.ravel(), minlength=n + 1)[1:]
    boxes = ndi.find_objects(lab) if n else []
    keep = (size >= min_size) & (size <= (max_size if max_size is not None else size.max(initial=0)))
    new_id = np.zeros(n + 1, dtype=np.int32)
    new_id[1:][keep] = np.arange(1, keep.sum() + 1)
    rows = []
    for k in np.flatnonzero(keep):
        sy, sx = boxes[k]
        box = (sx.start, sx.stop - 1, sy.start, sy.stop - 1)

        def centroid(s, lo, hi):
            q = np.float32(s) / np.float32(size[k])
            return lo if not q >= lo else hi if q >= hi else int(q)
        rows.append((new_id[k + 1], size[k]) + box +
                    (centroid(col_sum[k], box[0], box[1]), centroid(row_sum[k], box[2], box[3]),
                     col_sum[k] / size[k], row_sum[k] / size[k]))
    table = {c: np.array([r[i] for r in rows], dtype=np.int64)
             for i, c in enumerate(["id", "size", "xmin", "xmax", "ymin", "ymax",
                                    "centroid_x", "centroid_y"])}
    table["mean_x"] = np.array([r[8] for r in rows], dtype=np.float64)
    table["mean_y"] = np.array([r[9] for r in rows], dtype=np.float64)
    table["tag"] = np.array([chr(64 + i) if i <= 63 else "" for i in table["id"]], dtype="<U1")
    return new_id[lab], table


class Base(unittest.TestCase):
    def check(self, mask, name, **options):
        want_labels, want = reference(mask, **options)
        got = litgrid.blocks(mask, **options)
        self.check_table(got, want, name)
        labels, table = litgrid.labels(mask, **options)
        self.check_table(table, want, name + " (labels)")
        self.assertEqual(labels.dtype, np.int32, name)
        self.assertEqual(labels.shape, np.shape(mask), name)
        self.assertTrue(np.array_equal(labels, want_labels), name + ": labels differ")

    def check_table(self, got, want, name):
        self.assertEqual(list(got), COLUMNS, name)
        for c in COLUMNS:
            kind = {"tag": "U", "mean_x": "f", "mean_y": "f"}.get(c, "i")
            self.assertEqual(got[c].dtype.kind, kind, f"{name}: column {c}")
            self.assertEqual(got[c].dtype.itemsize, 4 if kind == "U" else 8, f"{name}: column {c}")
            self.assertEqual(got[c].ndim, 1, f"{name}: column {c}")
            self.assertTrue(np.array_equal(got[c], want[c]), f"{name}: column {c} differs")


class RandomMasks(Base):
    def test_densities_shapes_connectivities(self):
        rng = np.random.default_rng(11)
        for shape in [(1, 1), (1, 70), (70, 1), (37, 61), (64, 64), (130, 257)]:
            for density in [0.05, 0.3, 0.5, 0.59, 0.75, 0.95]:
                mask = (rng.random(shape) < density).astype(np.uint8)
                for connectivity in (4, 8):
                    self.check(mask, f"{shape} at {density}, {connectivity}-connected",
                               connectivity=connectivity)

    def test_size_filters(self):
        rng = np.random.default_rng(12)
        mask = (rng.random((90, 110)) < 0.45).astype(np.uint8)
        for connectivity in (4, 8):
            for lo, hi in [(0, None), (2, None), (5, 40), (3, 3), (10**9, None), (0, 0), (7, 2)]:
                self.check(mask, f"sizes [{lo}, {hi}], {connectivity}-connected",
                           connectivity=connectivity, min_size=lo, max_size=hi)


def grid(text):
    rows = [r for r in text.split() if r]
    return np.array([[c == "#" for c in r] for r in rows], dtype=np.uint8)


SMALL = [
    ("empty", np.zeros((0, 0), dtype=np.uint8)),
    ("no rows", np.zeros((0, 5), dtype=np.uint8)),
    ("no columns", np.zeros((5, 0), dtype=np.uint8)),
    ("all unlit", np.zeros((4, 6), dtype=np.uint8)),
    ("all lit", np.ones((4, 6), dtype=np.uint8)),
    ("checkerboard", np.indices((7, 9)).sum(axis=0) % 2),
    ("diagonals", grid("#...# .#.#. ..#.. .#.#. #...#")),
    ("U joins late", grid("#.#.# #.#.# #####")),
    ("W: later block joins earlier", grid("...#.# #..#.# #.##.# ####.#")),
    ("spiral", grid("####### #.....# #.###.# #.#.#.# #.#...# #.##### #......")),
    ("rings in rings", grid("####### #.....# #.###.# #.#.#.# #.###.# #.....# #######")),
    ("one column", grid("# # . # . . #")),
    ("wide row", (np.arange(200)[None, :] % 3 != 0).astype(np.uint8)),
]


class SmallCases(Base):
    def test_table(self):
        for name, mask in SMALL:
            for connectivity in (4, 8):
                self.check(mask, f"{name}, {connectivity}-connected", connectivity=connectivity)

    def test_known_figures(self):
        t = litgrid.blocks(grid("##.. .... ..## ..##"))
        self.assertEqual(t["tag"].tolist(), ["A", "B"])
        self.assertEqual(t["size"].tolist(), [2, 4])
        self.assertEqual(t["mean_x"].tolist(), [0.5, 2.5])
        self.assertEqual(t["centroid_x"].tolist(), [0, 2])

    def test_tags_stop_at_63(self):
        mask = np.zeros((1, 200), dtype=np.uint8)
        mask[0, ::2] = 1  # 100 blocks
        t = litgrid.blocks(mask)
        self.assertEqual(t["tag"].tolist(), [chr(64 + i) for i in range(1, 64)] + [""] * 37)
        self.assertEqual(t["tag"][62], "\x7f")

    def test_version(self):
        self.assertRegex(litgrid.__version__, r"^\d+\.\d+\.\d+$")

    def test_pandas_frame_is_the_table(self):
        try:
            import pandas
        except ImportError:
            self.skipTest("pandas is missing")
        frame = pandas.DataFrame(litgrid.blocks(grid("#.# ### ...")))
        self.assertEqual(list(frame.columns), COLUMNS)
        self.assertEqual(frame.shape, (1, 11))


class Inputs(Base):
    def setUp(self):
        rng = np.random.default_rng(13)
        self.lit = rng.random((45, 67)) < 0.5

    def test_dtypes(self):
        # Non-zero is lit: values whose low byte is 0, negatives, fractions, NaN
        # and -0.0 (unlit) make each dtype's own test count.
        for dtype, on, off in [(bool, True, False), (np.int8, -1, 0), (np.uint8, 200, 0),
                               (np.int16, 256, 0), (np.uint16, 0x8000, 0), (np.int32, -65536, 0),
                               (np.uint32, 1 << 24, 0), (np.int64, 1 << 40, 0),
                               (np.uint64, 1 << 63, 0), (np.float16, 0.5, -0.0),
                               (np.float32, -1e-40, -0.0), (np.float64, np.nan, -0.0),
                               (np.float64, np.inf, 0.0)]:
            mask = np.where(self.lit, dtype(on), dtype(off)).astype(dtype)
            for connectivity in (4, 8):
                self.check(mask, f"{np.dtype(dtype)} {on!r}/{off!r}", connectivity=connectivity)
                labels, _ = litgrid.labels(mask, connectivity=connectivity)
                want, _ = litgrid.labels(self.lit, connectivity=connectivity)
                self.assertTrue(np.array_equal(labels, want), f"{np.dtype(dtype)}")

    def test_strided_views(self):
        base = np.zeros((3, 90, 134), dtype=np.int16)
        base[1] = np.tile(self.lit, (2, 2))
        views = {
            "plane of a 3-D array": base[1],
            "every other row and third column": base[1, ::2, ::3],
            "reversed": base[1, ::-1, ::-1],
            "transposed": base[1].T,
            "Fortran order": np.asfortranarray(base[1]),
            # Strided rows go in bands of 64: heights around the band edges.
            "tall transposed": np.tile(self.lit, (1, 5)).T[:300],
            "65 rows, Fortran order": np.asfortranarray(np.tile(self.lit, (2, 1))[:65]),
            "64 rows, reversed": base[1, 63::-1],
            "column of a 3-D array": base[:, :, 5].T,
            "broadcast row": np.broadcast_to(self.lit[3], (20, self.lit.shape[1])),
            "broadcast column": np.broadcast_to(self.lit[:, :1], self.lit.shape),
        }
        for name, view in views.items():
            for connectivity in (4, 8):
                self.check(view, f"{name}, {connectivity}-connected", connectivity=connectivity)

    def test_unaligned_and_read_only(self):
        raw = np.zeros(1 + 8 * self.lit.size, dtype=np.uint8)
        view = raw[1:].view(np.float64).reshape(self.lit.shape)  # 1 byte off alignment
        view[...] = self.lit * 3.5
        self.assertFalse(view.flags.aligned)
        view.flags.writeable = False
        self.check(view, "unaligned read-only float64")

    def test_mask_not_copied_or_changed(self):
        mask = self.lit.astype(np.uint8) * 7
        before = mask.copy()
        litgrid.labels(mask, connectivity=8)
        self.assertTrue(np.array_equal(mask, before))

    def test_lists_and_threads(self):
        self.check([[1, 0, 1], [1, 1, 0]], "nested list")
        results = [None] * 4
        masks = [np.roll(self.lit, k, axis=1) for k in range(4)]

        def run(k):
            results[k] = litgrid.labels(masks[k], connectivity=8)[0]
        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k in range(4):
            self.assertTrue(np.array_equal(results[k], reference(masks[k], 8)[0]), f"thread {k}")


def dtype_cases():
    """(dtype, values) for every numeric dtype in both byte orders: values a
    cell may hold, zeros among them, each dtype's hard cases included."""
    tiny = {2: np.float16(6e-8), 4: np.float32(1.8e-43), 8: np.float64(5e-324)}  # denormals
    cases = [(np.dtype(bool), [False, True])]
    for code in "bBhHiIlLqQ":
        info = np.iinfo(np.dtype(code))
        cases.append((np.dtype(code), [0, 1, info.max, info.min, 256 % (info.max + 1), 1 << (8 * info.bits // 8 - 1)]))
    for code in "efd":
        d = np.dtype(code)
        cases.append((d, [0.0, -0.0, 1.0, -1.0, tiny[d.itemsize], -tiny[d.itemsize], np.nan, np.inf, -np.inf,
                          np.finfo(d).max, np.finfo(d).tiny]))
    out = []
    for dtype, values in cases:
        for order in "<>":
            d = dtype.newbyteorder(order) if dtype.itemsize > 1 else dtype
            with np.errstate(over="ignore", invalid="ignore"):
                out.append((d, np.array(values).astype(d)))
    return out


class DtypesByValue(Base):
    def test_every_dtype_and_byte_order(self):
        # The reference is numpy's own `mask != 0`, in reference().
        rng = np.random.default_rng(15)
        for dtype, values in dtype_cases():
            mask = values[rng.integers(0, len(values), size=(41, 53))]
            self.assertEqual(mask.dtype, dtype)
            for name, view in [("", mask), (" every other row, reversed columns", mask[::2, ::-1]),
                               (" transposed", mask.T)]:
                for connectivity in (4, 8):
                    self.check(view, f"{dtype.str}{name}, {connectivity}-connected",
                               connectivity=connectivity)
            # Each value on its own: lit exactly when it is not zero.
            for v in values:
                lit = bool(np.array([v]) != 0)
                got = litgrid.blocks(np.full((1, 1), v, dtype=dtype))["size"].tolist()
                self.assertEqual(got, [1] if lit else [], f"{dtype.str} {v!r}")

    def test_one_byte_masks_of_any_values(self):
        # 0 and one other value, or several: the same blocks.
        rng = np.random.default_rng(16)
        for values in [[0, 1], [0, 255], [0, 7, 200], [3], [0], [0, 1, 2], [255, 0, 1], [0, 1, 1, 1, 1, 1, 1, 1, 2]]:
            mask = np.array(values, dtype=np.uint8)[rng.integers(0, len(values), size=(37, 44))]
            for connectivity in (4, 8):
                self.check(mask, f"values {values}, {connectivity}-connected", connectivity=connectivity)


class Threads(Base):
    MESSAGE = "{}: '{}' is not a whole number from 1 to 1024"

    def test_same_results_on_any_thread_count(self):
        rng = np.random.default_rng(17)
        # Large enough that several threads run (one per 64 Ki cells).
        masks = {f"density {d}": rng.random((700, 610)) < d for d in (0.05, 0.45, 0.59, 0.9)}
        comb = np.zeros((700, 610), dtype=np.uint8)
        comb[:, ::2] = 1
        comb[-1] = 1
        masks["comb joined at the bottom"] = comb
        masks["strided float32"] = (rng.random((1400, 610)) < 0.5).astype(">f4")[::2]
        # One-byte rows that go to the core as they are beside rows turned into cells.
        mixed = (rng.random((700, 610)) < 0.5).astype(np.uint8) * 255
        mixed[::7][mixed[::7] != 0] = 9
        masks["uint8 0/255, every 7th row 0/9"] = mixed
        sizes = [{}, {"min_size": 3, "max_size": 40}]
        for name, mask in masks.items():
            for connectivity, size in [(c, s) for c in (4, 8) for s in sizes]:
                want_labels, want = reference(mask, connectivity=connectivity, **size)
                for threads in (1, 3, 16) if SANITIZED else (1, 2, 3, 7, 16, None):
                    what = f"{name}, {connectivity}-connected, {size}, threads={threads}"
                    self.check_table(litgrid.blocks(mask, connectivity=connectivity, threads=threads, **size),
                                     want, what)
                    labels, table = litgrid.labels(mask, connectivity=connectivity, threads=threads, **size)
                    self.check_table(table, want, what + " (labels)")
                    self.assertTrue(np.array_equal(labels, want_labels), what + ": labels differ")

    def test_every_dtype_on_one_thread_and_three(self):
        # Each dtype's cells go to the core where they lie or turned into
        # cells (for labels() in the rows of the labels array, which the ids
        # overwrite), row by row or in bands of strided rows: against a flood
        # fill in plain Python, on a mask that three threads share.
        lit = np.random.default_rng(19).random((400, 4100)) < 0.55  # several chunks of rows
        want = {c: bfs_labels(lit, c) for c in (4, 8)}
        rng = np.random.default_rng(20)
        for dtype, values in dtype_cases():
            zero = values[np.array(values) == 0]
            on = values[np.array(values) != 0]
            mask = np.where(lit, on[rng.integers(0, len(on), lit.shape)],
                            zero[rng.integers(0, len(zero), lit.shape)]).astype(dtype)
            self.assertEqual(mask.dtype, dtype)
            # The cells are made the same whatever the connectivity: one each.
            for layout, view, connectivities in [("", mask, (4,)), (", Fortran order", np.asfortranarray(mask), (8,))]:
                for connectivity in connectivities:
                    labels_want = want[connectivity]
                    sizes = np.bincount(labels_want.ravel())[1:]
                    for threads in (3,) if SANITIZED else (1, 3):
                        what = f"{dtype.str}{layout}, {connectivity}-connected, threads={threads}"
                        table = litgrid.blocks(view, connectivity=connectivity, threads=threads)
                        self.assertTrue(np.array_equal(table["size"], sizes), what)
                        labels, table = litgrid.labels(view, connectivity=connectivity, threads=threads)
                        self.assertTrue(np.array_equal(labels, labels_want), what + ": labels differ")
                        self.assertTrue(np.array_equal(table["size"], sizes), what + " (labels)")

    def test_python_runs_while_it_labels(self):
        # The GIL is released: the main thread wakes up while a call of
        # another thread is under way (between its start and end times).
        mask = np.random.default_rng(18).random((3000, 3000)) < 0.5
        for call in (litgrid.blocks, litgrid.labels):
            for threads in (1, 2):
                span = []

                def work():
                    span.append(time.perf_counter())
                    call(mask, threads=threads)
                    span.append(time.perf_counter())
                worker = threading.Thread(target=work)
                woke = []
                worker.start()
                while worker.is_alive():
                    time.sleep(0.001)
                    woke.append(time.perf_counter())
                worker.join()
                inside = [t for t in woke if span[0] < t < span[1]]
                self.assertGreater(len(inside), 3, f"{call.__name__}, threads={threads}: "
                                   f"{len(inside)} wake-ups in {span[1] - span[0]:.3f} s")

    def test_bad_counts_refused_as_the_programs_do(self):
        m = np.ones((3, 3), dtype=np.uint8)
        for call in (litgrid.blocks, litgrid.labels):
            for bad in (0, -1, 1025, 10**30):
                with self.assertRaises(ValueError, msg=f"threads={bad}") as c:
                    call(m, threads=bad)
                self.assertEqual(str(c.exception), self.MESSAGE.format("threads", bad))
            for bad in (1.5, "2", True):
                with self.assertRaises(TypeError, msg=f"threads={bad!r}"):
                    call(m, threads=bad)
            for good in (1, 1024, np.int64(3)):
                call(m, threads=good)

    def test_default_from_the_variable(self):
        m = np.ones((3, 3), dtype=np.uint8)
        old = os.environ.get("LITGRID_THREADS")
        try:
            for value, error in [("2", None), ("", None), ("0", "0"), ("x", "x"), ("2000", "2000")]:
                os.environ["LITGRID_THREADS"] = value
                for call in (litgrid.blocks, litgrid.labels):
                    if error is None:
                        call(m)
                        call(m, threads=1)
                        continue
                    with self.assertRaises(ValueError) as c:
                        call(m)
                    self.assertEqual(str(c.exception), self.MESSAGE.format("LITGRID_THREADS", error))
                    call(m, threads=1)  # a count given is taken first
        finally:
            if old is None:
                os.environ.pop("LITGRID_THREADS", None)
            else:
                os.environ["LITGRID_THREADS"] = old


class Errors(unittest.TestCase):
    def test_bad_arguments(self):
        m = np.zeros((3, 3), dtype=np.uint8)
        cases = [
            (ValueError, "mask has 3 dimensions, expected 2", (np.zeros((2, 2, 2)),), {}),
            (ValueError, "mask has 1 dimensions, expected 2", (np.zeros(4),), {}),
            (ValueError, "mask has 0 dimensions, expected 2", (5,), {}),
            (ValueError, "mask of dtype complex128: expected booleans, integers or floats",
             (np.zeros((2, 2), dtype=complex),), {}),
            (ValueError, "mask of dtype object: expected booleans, integers or floats",
             (np.array([[None, 1]], dtype=object),), {}),
            (ValueError, "mask of dtype <U1: expected booleans, integers or floats",
             (np.array([["a"]]),), {}),
            (ValueError, "connectivity must be 4 or 8", (m,), {"connectivity": 6}),
            (ValueError, "min_size must be 0 or more", (m,), {"min_size": -1}),
            (ValueError, "max_size must be 0 or more", (m,), {"max_size": -2}),
            (TypeError, None, (m,), {"connectivity": "4"}),
        ]
        for call in (litgrid.blocks, litgrid.labels):
            for error, message, args, kwargs in cases:
                with self.assertRaises(error, msg=f"{call.__name__}{args!r:.40} {kwargs}") as c:
                    call(*args, **kwargs)
                if message is not None:
                    self.assertEqual(str(c.exception), message)

    def test_labels_too_large_for_memory(self):
        huge = np.broadcast_to(np.uint8(0), (1 << 24, 1 << 24))  # 2^48 int32 labels
        with self.assertRaises(MemoryError):
            litgrid.labels(huge)


def write_bmp(path, rgb):
    """A 24-bit BMP of rgb (rows first, top row first)."""
    h, w, _ = rgb.shape
    row_size = (w * 3 + 3) // 4 * 4
    pixels = np.zeros((h, row_size), dtype=np.uint8)
    pixels[:, :w * 3] = rgb[:, :, ::-1].reshape(h, w * 3)  # stored blue, green, red
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 54 + pixels.size, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, pixels.size, 2835, 2835, 0, 0))
        f.write(pixels[::-1].tobytes())  # bottom row first


def write_ppm(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + rgb.tobytes())


@unittest.skipUnless(os.environ.get("LITGRID_HAS_PICTURE") == "1", "the toolkit has no picture reader")
class Read(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        rng = np.random.default_rng(14)
        # Full red, nearly red and other colours, so that each rule test counts.
        self.rgb = rng.choice([0, 80, 200, 254, 255], size=(23, 37, 3)).astype(np.uint8)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_formats_and_rules(self):
        r, g, b = (self.rgb[:, :, k].astype(int) for k in range(3))
        rules = [("red=255", r == 255), ("red>=200,green<=80", (r >= 200) & (g <= 80)),
                 ("gray<128", (299 * r + 587 * g + 114 * b + 500) // 1000 < 128)]
        for name, write in [("p.bmp", write_bmp), ("p.ppm", write_ppm)]:
            write(self.path(name), self.rgb)
            for rule, want in rules:
                got = litgrid.read(self.path(name), lit=rule) if rule != "red=255" \
                    else litgrid.read(self.path(name))
                self.assertEqual((got.dtype, got.shape), (np.dtype(np.uint8), want.shape), name)
                self.assertTrue(np.array_equal(got, want.astype(np.uint8)), f"{name} {rule}")
        # A rule of the picture's own level: Otsu's threshold, the plain way.
        gray = (299 * r + 587 * g + 114 * b + 500) // 1000
        hist = np.bincount(gray.ravel(), minlength=256).astype(float)
        levels = np.arange(256)
        best, level = -1.0, 0
        for t in range(256):
            w0, w1 = hist[:t + 1].sum(), hist[t + 1:].sum()
            if w0 == 0 or w1 == 0:
                continue
            m0 = (hist[:t + 1] * levels[:t + 1]).sum() / w0
            m1 = (hist[t + 1:] * levels[t + 1:]).sum() / w1
            between = w0 * w1 * (m0 - m1) ** 2
            if between > best * (1 + 1e-12):
                best, level = between, t
        for rule, want in [("auto", gray > level), ("gray<=otsu", gray <= level)]:
            got = litgrid.read(self.path("p.bmp"), lit=rule)
            self.assertTrue(np.array_equal(got, want.astype(np.uint8)), f"{rule} at {level}")
        # The mask goes straight into the labelling, and a path object works.
        import pathlib
        mask = litgrid.read(pathlib.Path(self.path("p.bmp")))
        self.assertTrue(np.array_equal(litgrid.labels(mask)[0], reference(mask)[0]))

    def test_paths(self):
        class Named:  # any os.PathLike, here one that gives bytes
            def __init__(self, name):
                self.name = name

            def __fspath__(self):
                return self.name
        import pathlib
        want = np.asarray(self.rgb[:, :, 0] == 255, dtype=np.uint8)
        folder = os.fsencode(self.dir.name)
        for raw in [b"plain.bmp", "caf\u00e9.bmp".encode(), b"not-utf8-\xff\xfe.bmp", b"sp ace\n.bmp"]:
            name = os.path.join(folder, raw)
            write_bmp(name, self.rgb)
            for given in [name, os.fsdecode(name), pathlib.Path(os.fsdecode(name)), Named(name),
                          Named(os.fsdecode(name))]:
                got = litgrid.read(given)
                self.assertTrue(np.array_equal(got, want), f"{given!r}")
            missing = name + b".gone"
            with self.assertRaises(OSError) as c:
                litgrid.read(missing)
            self.assertEqual(str(c.exception), os.fsdecode(missing) + ": No such file or directory")
        # A NUL ends no name early: a ValueError, even where the name before it exists.
        plain = os.path.join(folder, b"plain.bmp")
        for given in [plain + b"\0.png", os.fsdecode(plain) + "\0x", Named(plain + b"\0")]:
            with self.assertRaises(ValueError, msg=repr(given)):
                litgrid.read(given)
        for given in [3, None, ["a"]]:
            with self.assertRaises(TypeError, msg=repr(given)):
                litgrid.read(given)

    def test_errors(self):
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a picture\n")
        write_bmp(self.path("p.bmp"), self.rgb)
        missing = self.path("missing.png")
        for path, error in [(missing, missing + ": No such file or directory"),
                            (self.dir.name, self.dir.name + ": is a directory"),
                            (self.path("notes.txt"), None)]:
            with self.assertRaises(OSError, msg=path) as c:
                litgrid.read(path)
            self.assertTrue(str(c.exception).startswith(path + ": "), str(c.exception))
            if error is not None:
                self.assertEqual(str(c.exception), error)
            self.assertNotIn("\n", str(c.exception))
        with self.assertRaises(ValueError) as c:
            litgrid.read(self.path("p.bmp"), lit="grean>3")
        self.assertTrue(str(c.exception).startswith("lit: ") and "grean" in str(c.exception),
                        str(c.exception))


if __name__ == "__main__":
    unittest.main(verbosity=1)
