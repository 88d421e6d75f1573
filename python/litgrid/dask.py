"""litgrid.dask - the blocks of a 2-D dask.array of any size and chunking.

    blocks(mask, connectivity=4, min_size=None, max_size=None) -> table
    labels(mask, connectivity=4, min_size=None, max_size=None) -> dask.array

Both run on whatever scheduler is active (threads, processes, a
dask.distributed cluster) and give what litgrid.blocks and litgrid.labels give
on the whole mask in memory: the same table row for row (ids 1, 2, ... in the
scan order of each block's first cell, sizes, boxes, centroids, means, tags;
blocks outside [min_size, max_size] dropped after the chunks are joined and
the kept ones numbered anew) and the same ids in every cell.

How: each chunk is labelled by litgrid's core on a worker, row after row,
keeping no label per cell: the core hands back the chunk's blocks' records
(size, box, first cell in scan order, 64-bit sums of columns and rows) and
the ids along its four edges, which is all the worker sends on. The blocks
that meet across chunk edges are joined from the edges alone (side
contacts, and at 8-connectivity diagonal ones, the corners of diagonal
chunks included) through a union-find, and their records merged by exact
integer sums and ordered by first cell: by the caller in blocks(), which
returns the table (so the records travel once, to where the table is
wanted, and no worker holds more than chunks), and by one task in labels(),
which returns a lazy array whose chunks are labelled again on the workers,
this time with every cell's id, and mapped to global ids through their
chunk's table of ids, so a worker holds its chunk, its labels and its
output.

The global ids are int32 when the mask has fewer than 2^32 - 1 cells (no more
blocks can fit then), else int64. A mask that is a computation is computed
twice by labels() (once for the join, once for the ids); store it (zarr) first
when that is costly.
"""
try:
    import dask
    import dask.array as da
except ImportError as e:
    raise ImportError("litgrid.dask needs Dask: install python3-dask (Debian), and "
                      "python3-distributed for a cluster, python3-zarr for arrays on disk") from e

import numpy as np

import litgrid

COLUMNS = ("id", "tag", "size", "xmin", "xmax", "ymin", "ymax",
           "centroid_x", "centroid_y", "mean_x", "mean_y")
# The rows of a record array: a block's figures in its piece's own coordinates.
SIZE, XMIN, XMAX, YMIN, YMAX, FIRST_X, FIRST_Y, SUM_X, SUM_Y = range(9)
_FIELDS = 9
# The core's summary of a band names them so; its sums are uint64, taken as
# int64: below 2^63 in a band of at most _BAND_CELLS cells (or of one row of
# fewer than 2^32).
_SUMMARY = ("size", "xmin", "xmax", "ymin", "ymax", "first_x", "first_y", "sum_x", "sum_y")
# A chunk is labelled in bands of at most this many cells (a row at least),
# joined like chunks: one labelling of the core numbers at most 2^31 - 1
# seeds (runs that touch nothing above), and a band of at most 2^31 cells
# holds at most 3 * 2^29 (ceil(W / 2) a row of W > 1 cells, or every other
# cell of a column). Chunks are smaller in practice: one band, no join inside.
_BAND_CELLS = 1 << 31
# labels(): ids are mapped this many cells at a time, so that the
# temporaries stay small beside the chunk's labels.
_MAP_CELLS = 1 << 20


class _Piece:
    """A labelled rectangle: records (an int64 array of _FIELDS rows, one
    column per block, block k + 1 in column k) and the ids along its edges
    (0 for unlit cells)."""
    __slots__ = ("h", "w", "rec", "top", "bottom", "left", "right")

    def __init__(self, h, w, rec, top, bottom, left, right):
        self.h, self.w, self.rec = h, w, rec
        self.top, self.bottom, self.left, self.right = top, bottom, left, right

    @property
    def n(self):
        return self.rec.shape[1]


def _empty_piece(h, w):
    z = np.zeros(0, dtype=np.int64)
    return _Piece(h, w, np.zeros((_FIELDS, 0), dtype=np.int64), z, z, z, z)


def _band_piece(band, connectivity):
    """The piece of one band, from the core's summary of it: its blocks'
    records and the ids along its edges, with no label per cell."""
    h, w = band.shape
    # One thread: the scheduler runs as many tasks as it has threads.
    t = litgrid._litgrid._chunk_summary(band, connectivity)
    rec = np.empty((_FIELDS, len(t["size"])), dtype=np.int64)
    for f, name in enumerate(_SUMMARY):
        rec[f] = t[name]
    return _Piece(h, w, rec, t["top"], t["bottom"], t["left"], t["right"])


def _pairs(a, b, connectivity, out):
    """Appends to out the node pairs of two facing lines of cells a and b
    (node numbers, -1 unlit) that touch: face to face, and at 8-connectivity
    one cell along."""
    shifts = [(a, b)]
    if connectivity == 8:
        shifts += [(a[:-1], b[1:]), (a[1:], b[:-1])]
    for u, v in shifts:
        m = (u >= 0) & (v >= 0)
        u, v = u[m], v[m]
        if len(u) > 1:  # runs repeat one pair along their length
            keep = np.ones(len(u), dtype=bool)
            keep[1:] = (u[1:] != u[:-1]) | (v[1:] != v[:-1])
            u, v = u[keep], v[keep]
        out.append((u, v))


def _roots(u, v):
    """(nodes, roots): the nodes the pairs (u, v) name, sorted, and for each
    the smallest node of its group, by a union-find done on whole arrays:
    every root that is the larger end of a pair is hooked under the smallest
    root it meets, then every path is compressed, until no pair joins two
    groups."""
    nodes = np.unique(np.concatenate([u, v]))
    cu, cv = np.searchsorted(nodes, u), np.searchsorted(nodes, v)
    parent = np.arange(len(nodes))
    while len(cu):
        pu, pv = parent[cu], parent[cv]
        m = pu != pv
        if not m.any():
            break
        lo, hi = np.minimum(pu[m], pv[m]), np.maximum(pu[m], pv[m])
        np.minimum.at(parent, hi, lo)
        while True:
            jumped = parent[parent]
            if np.array_equal(jumped, parent):
                break
            parent = jumped
        cu, cv = cu[m], cv[m]
    return nodes, nodes[parent]


def _join(grid, connectivity):
    """Joins a grid (rows of pieces; pieces of a row share a height, of a
    column a width) into one piece in the grid's coordinates, ids in scan
    order of first cells. Returns (piece, maps): maps[r][c] takes a local id
    of grid[r][c] (0 for unlit) to its id in the joined piece."""
    heights = [row[0].h for row in grid]
    widths = [p.w for p in grid[0]]
    H, W = sum(heights), sum(widths)
    y0 = np.concatenate(([0], np.cumsum(heights)))
    x0 = np.concatenate(([0], np.cumsum(widths)))
    flat = [(r, c, p) for r, row in enumerate(grid) for c, p in enumerate(row)]
    counts = [p.n for _, _, p in flat]
    base = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    N = int(base[-1])
    rec = np.empty((_FIELDS, N), dtype=np.int64)
    for k, (r, c, p) in enumerate(flat):
        q = rec[:, base[k]:base[k + 1]]
        q[:] = p.rec
        for f in (XMIN, XMAX, FIRST_X):
            q[f] += x0[c]
        for f in (YMIN, YMAX, FIRST_Y):
            q[f] += y0[r]
        q[SUM_X] += q[SIZE] * x0[c]
        q[SUM_Y] += q[SIZE] * y0[r]
    index = {(r, c): k for k, (r, c, _) in enumerate(flat)}

    def nodes(r, c, edge):
        e = edge.astype(np.int64)
        return np.where(e > 0, e - 1 + base[index[r, c]], -1)

    # Only the pieces' edges meet: each line between two rows of pieces
    # (the whole width, so that the corners of diagonal pieces are in it),
    # and each line between two columns (the whole height).
    touching = []
    for r in range(len(grid) - 1):
        below = np.concatenate([nodes(r, c, p.bottom) for c, p in enumerate(grid[r])])
        above = np.concatenate([nodes(r + 1, c, p.top) for c, p in enumerate(grid[r + 1])])
        _pairs(below, above, connectivity, touching)
    for c in range(len(grid[0]) - 1):
        right = np.concatenate([nodes(r, c, grid[r][c].right) for r in range(len(grid))])
        left = np.concatenate([nodes(r, c + 1, grid[r][c + 1].left) for r in range(len(grid))])
        _pairs(right, left, connectivity, touching)
    root = np.arange(N, dtype=np.int64)
    keep = np.ones(N, dtype=bool)
    if touching:
        joined, roots = _roots(np.concatenate([u for u, _ in touching]),
                               np.concatenate([v for _, v in touching]))
        if len(joined):
            root[joined] = roots
            keep[joined] = roots == joined
            # Each group's record, exact: sums of sizes and sums, least and
            # greatest box sides, the first of the first cells.
            order = np.argsort(roots, kind="stable")
            members, groups = joined[order], roots[order]
            starts = np.flatnonzero(np.concatenate(([True], groups[1:] != groups[:-1])))
            heads = groups[starts]
            m = rec[:, members]
            first = m[FIRST_Y] * W + m[FIRST_X]
            for f in (SIZE, SUM_X, SUM_Y):
                rec[f, heads] = np.add.reduceat(m[f], starts)
            for f in (XMIN, YMIN):
                rec[f, heads] = np.minimum.reduceat(m[f], starts)
            for f in (XMAX, YMAX):
                rec[f, heads] = np.maximum.reduceat(m[f], starts)
            least = np.minimum.reduceat(first, starts)
            rec[FIRST_Y, heads], rec[FIRST_X, heads] = np.divmod(least, W)
    kept = np.flatnonzero(keep)
    # The pieces' records are each in scan order already: a stable sort merges them.
    order = np.argsort(rec[FIRST_Y, kept] * W + rec[FIRST_X, kept], kind="stable")
    new_id = np.zeros(N, dtype=np.int64)
    new_id[kept[order]] = np.arange(1, len(kept) + 1)
    ids = new_id[root]
    maps = [[None] * len(grid[0]) for _ in grid]
    for k, (r, c, p) in enumerate(flat):
        maps[r][c] = np.concatenate(([0], ids[base[k]:base[k + 1]]))
    piece = _Piece(H, W, rec[:, kept[order]],
                   np.concatenate([maps[0][c][p.top] for c, p in enumerate(grid[0])]),
                   np.concatenate([maps[-1][c][p.bottom] for c, p in enumerate(grid[-1])]),
                   np.concatenate([maps[r][0][grid[r][0].left] for r in range(len(grid))]),
                   np.concatenate([maps[r][-1][grid[r][-1].right] for r in range(len(grid))]))
    return piece, maps


def _band_rows(h, w, band_cells):
    return min(h, max(1, band_cells // w))


def _chunk_piece(chunk, connectivity, band_cells):
    """(piece, bands) of one chunk: its piece, and for a chunk of several
    bands of rows (see _BAND_CELLS) each band's first row and the map of its
    ids to the chunk's (None for one band, whose ids are the chunk's)."""
    h, w = chunk.shape
    if h == 0 or w == 0:
        return _empty_piece(h, w), None
    rows = _band_rows(h, w, band_cells)
    starts = range(0, h, rows)
    pieces = [[_band_piece(chunk[r0:r0 + rows], connectivity)] for r0 in starts]
    if len(pieces) == 1:
        return pieces[0][0], None
    piece, maps = _join(pieces, connectivity)
    return piece, [(r0, band_map) for r0, (band_map,) in zip(starts, maps)]


def _chunk_block(chunk, connectivity, band_cells):
    """The chunk's piece, as the one element of a block of pieces."""
    out = np.empty((1, 1), dtype=object)
    out[0, 0] = _chunk_piece(np.asarray(chunk), connectivity, band_cells)[0]
    return out


def _join_task(pieces, connectivity, min_size, max_size, want_table=True):
    """(table, maps) of the whole mask from its chunks' pieces (an object
    array, a piece a chunk); the table None unless want_table, maps an object
    array of each chunk's local ids to global ones."""
    # Chunks with no rows or no columns hold no cell: their rows and columns
    # of the grid are left out of the join, their maps map 0 only.
    rows = [r for r, row in enumerate(pieces) if row[0].h > 0]
    cols = [c for c, p in enumerate(pieces[0]) if p.w > 0] if len(pieces) else []
    maps = np.empty(pieces.shape, dtype=object)
    for k in np.ndindex(maps.shape):
        maps[k] = np.zeros(1, dtype=np.int64)
    if rows and cols:
        piece, joined = _join([[pieces[r][c] for c in cols] for r in rows], connectivity)
        rec = piece.rec
        size = rec[SIZE]
        hi = max_size if max_size is not None else np.iinfo(np.int64).max
        keep = (size >= min_size) & (size <= hi)
        renumber = np.concatenate(([0], np.cumsum(keep) * keep))
        rec = rec[:, keep]
        for i, r in enumerate(rows):
            for j, c in enumerate(cols):
                maps[r, c] = renumber[joined[i][j]]
    else:
        rec = np.zeros((_FIELDS, 0), dtype=np.int64)
    return (_table(rec) if want_table else None), maps


def _truncated_mean(total, size, lo, hi):
    """The report's centroid: one single-precision division of the float
    values of the sum and the size, truncated, kept inside [lo, hi]."""
    q = total.astype(np.float32) / size.astype(np.float32)
    lo32, hi32 = lo.astype(np.float32), hi.astype(np.float32)
    inside = np.where(q >= lo32, q, np.float32(0))
    inside = np.where(q >= hi32, np.float32(0), inside)
    out = inside.astype(np.int64)
    return np.where(~(q >= lo32), lo, np.where(q >= hi32, hi, out))


def _table(rec):
    """The table of records in id order, columns as litgrid.blocks gives them."""
    n = rec.shape[1]
    ids = np.arange(1, n + 1, dtype=np.int64)
    size = rec[SIZE].copy()
    sx, sy = rec[SUM_X], rec[SUM_Y]  # below 2^63: the same values as the core's uint64 sums
    # The report's tags of the first blocks, then 0, as litgrid.blocks has them.
    codes = np.zeros(n, dtype=np.uint32)
    tags = np.frombuffer(litgrid._litgrid._TAGS, dtype=np.uint8)[:n]
    codes[: tags.size] = tags
    with np.errstate(invalid="ignore", divide="ignore"):
        t = {
            "id": ids,
            "tag": codes.view("<U1"),
            "size": size,
            "xmin": rec[XMIN].copy(), "xmax": rec[XMAX].copy(),
            "ymin": rec[YMIN].copy(), "ymax": rec[YMAX].copy(),
            "centroid_x": _truncated_mean(sx, size, rec[XMIN], rec[XMAX]),
            "centroid_y": _truncated_mean(sy, size, rec[YMIN], rec[YMAX]),
            "mean_x": sx.astype(np.float64) / size.astype(np.float64),
            "mean_y": sy.astype(np.float64) / size.astype(np.float64),
        }
    return t


def _map_ids(lab, table, out):
    """out = table[lab], a few rows at a time (out may be lab itself)."""
    step = max(1, _MAP_CELLS // max(1, lab.shape[1]))
    for r0 in range(0, lab.shape[0], step):
        # Buffered (mode "raise"), so that out may share lab's memory.
        np.take(table, lab[r0:r0 + step], out=out[r0:r0 + step])


def _relabel_block(chunk, chunk_map, connectivity, band_cells, dtype):
    """The chunk's global ids; chunk_map: a block holding its table of ids."""
    chunk = np.asarray(chunk)
    chunk_map = chunk_map[0, 0]
    h, w = chunk.shape
    if h == 0 or w == 0:
        return np.zeros(chunk.shape, dtype=dtype)
    rows = _band_rows(h, w, band_cells)
    if rows == h:
        # One band: the core numbers the cells as its summary numbers the blocks.
        lab = litgrid.labels(chunk, connectivity=connectivity, threads=1)[0]
        out = lab if dtype == lab.dtype else np.empty(chunk.shape, dtype=dtype)
        _map_ids(lab, chunk_map.astype(dtype), out)
        return out
    # Bands: each labelled on its own, its ids mapped through the join of
    # the bands' summaries.
    _, bands = _chunk_piece(chunk, connectivity, band_cells)
    out = np.empty(chunk.shape, dtype=dtype)
    for r0, band_map in bands:
        lab = litgrid.labels(chunk[r0:r0 + rows], connectivity=connectivity, threads=1)[0]
        _map_ids(lab, chunk_map[band_map].astype(dtype), out[r0:r0 + rows])
    return out


def _check(mask, connectivity, min_size, max_size):
    if connectivity not in (4, 8):
        raise ValueError("connectivity must be 4 or 8")
    min_size = 0 if min_size is None else int(min_size)
    if min_size < 0:
        raise ValueError("min_size must be 0 or more")
    if max_size is not None:
        max_size = int(max_size)
        if max_size < 0:
            raise ValueError("max_size must be 0 or more")
    mask = da.asarray(mask)
    if mask.ndim != 2:
        raise ValueError(f"mask has {mask.ndim} dimensions, expected 2")
    if mask.dtype.kind not in "biuf" or mask.dtype.itemsize not in (1, 2, 4, 8):
        raise ValueError(f"mask of dtype {mask.dtype}: expected booleans, integers or floats")
    if any(np.isnan(c) for cs in mask.chunks for c in cs):
        raise ValueError("mask has chunks of unknown size: call its compute_chunk_sizes() first")
    return mask, min_size, max_size


def _pieces(mask, connectivity):
    """An array of mask's chunks' pieces, one a block: a blockwise step, so
    that each chunk is read (from zarr, say) by the task that labels it."""
    grid = tuple((1,) * len(c) for c in mask.chunks)
    return mask.map_blocks(_chunk_block, connectivity, _BAND_CELLS, dtype=object, chunks=grid,
                           meta=np.empty((0, 0), dtype=object))


def blocks(mask, connectivity=4, min_size=None, max_size=None):
    """The table of the blocks of mask (a 2-D dask.array, or anything
    dask.array.asarray takes; non-zero is lit), computed on the active
    scheduler: a dict of numpy columns as litgrid.blocks returns for the
    whole mask. Blocks outside [min_size, max_size] cells are dropped after
    the chunks are joined; the kept ones are numbered 1, 2, ... in scan order
    of their first cells."""
    mask, min_size, max_size = _check(mask, connectivity, min_size, max_size)
    # The join runs here, where the table is wanted: the records come here
    # once, and no worker holds more than its chunks.
    (pieces,) = dask.compute(_pieces(mask, connectivity))
    return _join_task(pieces, connectivity, min_size, max_size)[0]


def labels(mask, connectivity=4, min_size=None, max_size=None):
    """A lazy dask.array of mask's shape and chunks holding each cell's block
    id as blocks() numbers them (0 for unlit cells and dropped blocks); int32
    for fewer than 2^32 - 1 cells, else int64. Computing it joins the chunks
    first, then labels each chunk again and maps its ids."""
    mask, min_size, max_size = _check(mask, connectivity, min_size, max_size)
    _, maps = dask.delayed(_join_task, pure=True, nout=2)(_pieces(mask, connectivity), connectivity,
                                                          min_size, max_size, False)
    grid = tuple((1,) * len(c) for c in mask.chunks)
    maps = da.from_delayed(maps, shape=tuple(len(c) for c in mask.chunks), dtype=object).rechunk(grid)
    h, w = mask.shape
    dtype = np.dtype(np.int32 if h * w < (1 << 32) - 1 else np.int64)
    # Each chunk read again by the task that labels it and maps its ids.
    return da.map_blocks(_relabel_block, mask, maps, connectivity, _BAND_CELLS, dtype, dtype=dtype,
                         chunks=mask.chunks, meta=np.empty((0, 0), dtype=dtype))
