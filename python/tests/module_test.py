"""module_test.py - the installed module litgrid against scipy.ndimage.label.

The reference is independent of the toolkit: scipy labels the cells, and
numpy measures each block (sizes, boxes, sums, single-precision centroid).
"""
import os
import struct
import tempfile
import threading
import unittest

import numpy as np
import scipy.ndimage as ndi

import litgrid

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
        # The mask goes straight into the labelling, and a path object works.
        import pathlib
        mask = litgrid.read(pathlib.Path(self.path("p.bmp")))
        self.assertTrue(np.array_equal(litgrid.labels(mask)[0], reference(mask)[0]))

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
