#!/usr/bin/env python3
"""dask_bench.py BLOBSCAN WORKDIR SIZE CHUNK - litgrid.dask.blocks on a LocalCluster.

Makes (once, kept in WORKDIR) a SIZE x SIZE mask of many blocks (clusters of
squares with ragged edges, crossing chunk edges everywhere) as a zarr array in
CHUNK x CHUNK chunks of uint8, and the same cells as a text grid; then times
(best of BENCH_ROUNDS, default 2):
  ours    litgrid.dask.blocks(da.from_zarr(...)) on a LocalCluster of one
          single-threaded worker process per core;
  cli     blobscan --format csv --no-output --table FILE on the text grid, on
          all cores (its default), rounds interleaved with ours: the
          streaming table of the same cells;
  scipy   the usual Dask recipe, on a cluster of the same shape:
          scipy.ndimage.label on each chunk, the chunk's records measured with
          numpy (bincount for sizes and sums, find_objects for boxes), the
          edges joined through scipy.sparse.csgraph.connected_components, in
          the caller, as ours is (so that no worker holds more than chunks).
Each cluster is fresh, so a worker's peak RSS (VmHWM in the worker, after the
rounds) is its own contestant's; its growth over the worker's RSS before
the rounds is set against one chunk's bytes. Ours is compared whole with the
CLI's CSV (ids, sizes, boxes, centroids), the peer's sizes and boxes as a set
with ours. BENCH_CONNECTIVITY (default 4) sets the connectivity of all three.
"""
import csv
import os
import subprocess
import sys
import time

import numpy as np
import dask
import dask.array as da
from distributed import Client, LocalCluster

import litgrid.dask as ldask

TILE = 8         # the mask's blocks are clusters of TILE x TILE squares
DENSITY = 0.45   # of squares lit: below percolation, so clusters stay finite
HOLES = 0.03     # cells dropped inside the squares, for ragged edges


def make_chunk(block_id=None, chunk=None, coarse=None):
    i, j = block_id
    y0, x0 = i * chunk, j * chunk
    ys, xs = np.arange(y0, y0 + chunk) // TILE, np.arange(x0, x0 + chunk) // TILE
    lit = coarse[ys[:, None], xs[None, :]]
    rng = np.random.default_rng((7, i, j))
    return (lit & (rng.random(lit.shape, dtype=np.float32) >= HOLES)).astype(np.uint8)


def make_inputs(work, size, chunk):
    zpath, grid = os.path.join(work, "mask.zarr"), os.path.join(work, "mask.txt")
    stamp = os.path.join(work, "stamp")
    want = f"{size} {chunk} {TILE} {DENSITY} {HOLES}\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        return zpath, grid
    import zarr
    t = time.time()
    coarse = np.random.default_rng(3).random((size // TILE + 1, size // TILE + 1)) < DENSITY
    n = size // chunk
    mask = da.map_blocks(make_chunk, chunks=((chunk,) * n, (chunk,) * n), dtype=np.uint8,
                         chunk=chunk, coarse=coarse)
    with dask.config.set(scheduler="threads"):
        mask.to_zarr(zpath, overwrite=True)
    z = zarr.open(zpath, mode="r")
    with open(grid + ".part", "wb") as f:
        f.write(b"%d\n%d\n" % (size, size))
        for y in range(0, size, chunk):
            band = z[y:y + chunk]
            rows = np.full((band.shape[0], size + 1), ord("\n"), dtype=np.uint8)
            rows[:, :size] = band + ord("0")
            f.write(rows.tobytes())
    os.replace(grid + ".part", grid)
    open(stamp, "w").write(want)
    print(f"inputs made in {time.time() - t:.0f} s: {zpath} ({du(zpath) / 2**20:.0f} MiB), "
          f"{grid} ({os.path.getsize(grid) / 2**20:.0f} MiB)", flush=True)
    return zpath, grid


def du(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


# ---- the usual recipe: scipy.ndimage.label per chunk, edges joined -------

def scipy_chunk(chunk, y0, x0, connectivity):
    import scipy.ndimage as ndi
    structure = ndi.generate_binary_structure(2, 1 if connectivity == 4 else 2)
    lab, n = ndi.label(chunk, structure=structure)
    flat = lab.ravel()
    h, w = lab.shape
    size = np.bincount(flat, minlength=n + 1)[1:]
    ys, xs = np.indices((h, w))
    sx = np.bincount(flat, weights=xs.ravel(), minlength=n + 1)[1:] + size * x0
    sy = np.bincount(flat, weights=ys.ravel(), minlength=n + 1)[1:] + size * y0
    box = np.array([(s[1].start, s[1].stop - 1, s[0].start, s[0].stop - 1)
                    for s in ndi.find_objects(lab)], dtype=np.int64).reshape(-1, 4)
    box += (x0, x0, y0, y0)
    return dict(size=size, sx=sx, sy=sy, box=box, top=lab[0].copy(), bottom=lab[-1].copy(),
                left=lab[:, 0].copy(), right=lab[:, -1].copy())


def scipy_join(parts, connectivity):
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    rows, cols = len(parts), len(parts[0])
    counts = np.array([[p["size"].size for p in row] for row in parts])
    offset = np.concatenate(([0], np.cumsum(counts.ravel()))).reshape(-1)[:-1].reshape(rows, cols)
    n = int(counts.sum())

    def g(r, c, edge):
        e = parts[r][c][edge].astype(np.int64)
        return np.where(e > 0, e - 1 + offset[r, c], -1)
    a, b = [], []

    def touch(u, v):
        shifts = [(u, v)] + ([(u[:-1], v[1:]), (u[1:], v[:-1])] if connectivity == 8 else [])
        for p, q in shifts:
            m = (p >= 0) & (q >= 0)
            a.append(p[m])
            b.append(q[m])
    for r in range(rows - 1):
        touch(np.concatenate([g(r, c, "bottom") for c in range(cols)]),
              np.concatenate([g(r + 1, c, "top") for c in range(cols)]))
    for c in range(cols - 1):
        touch(np.concatenate([g(r, c, "right") for r in range(rows)]),
              np.concatenate([g(r, c + 1, "left") for r in range(rows)]))
    a, b = np.concatenate(a), np.concatenate(b)
    graph = coo_matrix((np.ones(len(a), dtype=np.int8), (a, b)), shape=(n, n))
    k, comp = connected_components(graph, directed=False)
    size = np.zeros(k, dtype=np.int64)
    sx, sy = np.zeros(k), np.zeros(k)
    lo = np.full((k, 2), np.iinfo(np.int64).max)
    hi = np.full((k, 2), -1)
    cat = lambda f: np.concatenate([p[f] for row in parts for p in row])
    box = cat("box")
    np.add.at(size, comp, cat("size"))
    np.add.at(sx, comp, cat("sx"))
    np.add.at(sy, comp, cat("sy"))
    np.minimum.at(lo, comp, box[:, [0, 2]])
    np.maximum.at(hi, comp, box[:, [1, 3]])
    return dict(size=size, xmin=lo[:, 0], xmax=hi[:, 0], ymin=lo[:, 1], ymax=hi[:, 1],
                mean_x=sx / size, mean_y=sy / size)


def scipy_block(chunk, connectivity, block_info=None):
    (y0, _), (x0, _) = block_info[0]["array-location"]
    out = np.empty((1, 1), dtype=object)
    out[0, 0] = scipy_chunk(chunk, y0, x0, connectivity)
    return out


def scipy_blocks(mask, connectivity):
    # Blockwise over the mask, as ours is: each chunk read by the task that labels it.
    grid = tuple((1,) * len(c) for c in mask.chunks)
    parts = mask.map_blocks(scipy_block, connectivity, dtype=object, chunks=grid,
                            meta=np.empty((0, 0), dtype=object))
    (parts,) = dask.compute(parts)
    return scipy_join(parts, connectivity)  # in the caller, as litgrid.dask.blocks does


# ---- the runs -----------------------------------------------------------

def peak_rss():
    """This process's peak resident memory, in bytes (VmHWM: unlike getrusage's
    figure it starts anew at exec, so a worker does not inherit its parent's)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024


def cli_run(blobscan, grid, out, connectivity):
    start = time.perf_counter()
    subprocess.run([blobscan, "--format", "csv", "--no-output", "--connectivity", str(connectivity),
                    "--table", out, grid], check=True)
    return time.perf_counter() - start


def cluster(cores):
    return LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address="127.0.0.1:0", memory_limit=0, silence_logs=40)


def warm():
    import litgrid.dask  # noqa: F401
    import scipy.ndimage  # noqa: F401
    import zarr  # noqa: F401
    return peak_rss()


def main():
    blobscan, work, size, chunk = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rounds = int(os.environ.get("BENCH_ROUNDS", "2"))
    connectivity = int(os.environ.get("BENCH_CONNECTIVITY", "4"))
    cores = os.cpu_count()
    os.makedirs(work, exist_ok=True)
    zpath, grid = make_inputs(work, size, chunk)
    out_csv = os.path.join(work, "table.csv")
    chunk_bytes = chunk * chunk  # uint8 cells
    times = {"ours": [], "cli": [], "scipy": []}
    base, peaks = {}, {}
    mask = da.from_zarr(zpath)
    load = open("/proc/loadavg").read().split()[0]
    # Each contestant on a cluster of its own, so that a worker's peak is its own.
    with cluster(cores) as c, Client(c) as client:
        base["ours"] = client.run(warm)
        for _ in range(rounds):
            t = time.perf_counter()
            table = ldask.blocks(mask, connectivity=connectivity)
            times["ours"].append(time.perf_counter() - t)
            times["cli"].append(cli_run(blobscan, grid, out_csv, connectivity))
        peaks["ours"] = client.run(peak_rss)
    with cluster(cores) as c, Client(c) as client:
        base["scipy"] = client.run(warm)
        for _ in range(rounds):
            t = time.perf_counter()
            peer = scipy_blocks(mask, connectivity)
            times["scipy"].append(time.perf_counter() - t)
        peaks["scipy"] = client.run(peak_rss)
    # The tables, compared.
    n = len(table["id"])
    failed = False
    with open(out_csv) as f:
        header = next(csv.reader(f))
    cols = np.loadtxt(out_csv, delimiter=",", skiprows=1, usecols=[0] + list(range(2, 9)), dtype=np.int64,
                      ndmin=2)
    names = [header[0]] + header[2:9]
    for k, name in enumerate(names):
        if not np.array_equal(cols[:, k], table[name]):
            print(f"FAILED: column {name} of the CLI's table differs from litgrid.dask's")
            failed = True
    ours_set = np.stack([table[c] for c in ("size", "xmin", "xmax", "ymin", "ymax")], axis=1)
    peer_set = np.stack([peer[c] for c in ("size", "xmin", "xmax", "ymin", "ymax")], axis=1)
    if not np.array_equal(np.unique(ours_set, axis=0), np.unique(peer_set, axis=0)) or len(peer_set) != n:
        print("FAILED: the scipy recipe's blocks differ from litgrid.dask's")
        failed = True
    # The figures.
    print(f"load average before the rounds: {load}")
    print(f"mask: {size} x {size} = {size * size / 1e9:.2f} Gcell, {n} blocks ({connectivity}-connected), "
          f"zarr chunks {chunk} x {chunk} ({chunk_bytes / 2**20:.0f} MiB of uint8 each), "
          f"LocalCluster of {cores} worker processes x 1 thread")
    best = {k: min(v) for k, v in times.items() if v}
    for k, v in times.items():
        if v:
            print(f"  {k:6s} best of {len(v)}: {best[k]:7.2f} s  (rounds: {', '.join(f'{x:.2f}' for x in v)})")
    if "cli" in best:
        print(f"  ratio ours / cli (streaming table on all cores): {best['ours'] / best['cli']:.2f}")
    print(f"  ratio scipy recipe / ours: {best['scipy'] / best['ours']:.2f}")
    for k in ("ours", "scipy"):
        grow = [peaks[k][w] - base[k][w] for w in peaks[k]]
        top = max(peaks[k].values())
        print(f"  worker memory, {k}: largest growth {max(grow) / 2**20:.0f} MiB = "
              f"{max(grow) / chunk_bytes:.2f} x chunk bytes; largest peak RSS {top / 2**20:.0f} MiB = "
              f"{top / chunk_bytes:.2f} x chunk bytes (a worker's baseline {min(base[k].values()) / 2**20:.0f} MiB)")
    print(f"  client peak RSS: {peak_rss() / 2**20:.0f} MiB")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
