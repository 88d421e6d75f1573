"""scale_table.py RESULTS MARKDOWN [PNG] - the tables and the plot of
bench/scale.sh.

Tables: ns per cell of every contestant at every size and scene; the ratios
that the targets are stated in (at 64 Mcell and above); the per-cell cost of
each program over the sizes from 16 Mcell up; peak memory. Printed, and
written as Markdown to MARKDOWN. With PNG, draws ns per cell against size, one
panel per scene, one line per program and thread count, with the floors."""
import collections
import os
import sys

# key, column head; the order of the ns-per-cell table and of the plot.
COLUMNS = [
    ("blob1", "blobscan 1"), ("blobN", "blobscan all"), ("blobS", "no sync"),
    ("csv1", "csv 1"), ("csvN", "csv all"), ("tab1", "table 1"), ("tabN", "table all"),
    ("rim1", "rimmark 1"), ("rimN", "rimmark all"), ("rimS", "no sync"),
    ("cv1", "OpenCV 1"), ("cvN", "OpenCV all"),
    ("bmp1", "bmpgrid 1"), ("bmpN", "bmpgrid all"), ("bmpS", "no sync"), ("decode", "decode"),
    ("cp", "cp"), ("rw", "r+w"), ("brw", "BMP r+w"), ("rwd", "r+w sync"), ("brwd", "BMP r+w sync"),
]
SCENES = ("large", "shapes", "small", "noise", "comb", "snake")


def load(path):
    data = collections.OrderedDict()
    for line in open(path):
        if not line.strip():
            continue
        scene, size, role, label, secs, peak, cells = line.rstrip("\n").split("\t")
        data.setdefault((int(size), scene), {})[role] = dict(
            secs=float(secs), peak=int(peak) if peak else None, cells=int(cells))
    return data


def ns(c):
    return c["secs"] * 1e9 / c["cells"]


def fmt(v, digits=2):
    return "-" if v is None else "%.*f" % (digits, v)


def table(head, body):
    widths = [max(len(str(r[i])) for r in [head] + body) for i in range(len(head))]
    text = "\n".join("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip() for r in [head] + body)
    md = "| " + " | ".join(head) + " |\n|" + "---|" * len(head) + "\n"
    md += "".join("| " + " | ".join(str(v) for v in r) + " |\n" for r in body)
    return text, md


def ratio(by, a, b):
    """by[a] over by[b], or over the slowest of the tuple b."""
    bs = b if isinstance(b, tuple) else (b,)
    if a not in by or any(k not in by for k in bs):
        return None
    return by[a]["secs"] / max(by[k]["secs"] for k in bs)


def main():
    results, md_path = sys.argv[1:3]
    png_path = sys.argv[3] if len(sys.argv) > 3 else None
    data = load(results)
    present = [(k, h) for k, h in COLUMNS if any(k in by for by in data.values())]
    big = sorted({s for s, _ in data if s * s >= 64_000_000})
    scaled = sorted({s for s, _ in data if s * s >= 16_000_000})
    out = []

    head = ["size", "scene"] + [h for _, h in present]
    body = [[str(size), scene] + [fmt(ns(by[k])) if k in by else "-" for k, _ in present]
            for (size, scene), by in data.items()]
    out.append(("ns per cell (best time over width x height)", table(head, body)))

    # The ratios of the targets: all cores over read+write, one thread over
    # OpenCV's one-thread call, bmpgrid over the bare decode; beside them the
    # same runs over the durable floors (read+write with the sync and rename
    # that the shared writer does), and bmpgrid over the slower of the decode
    # and the durable write, which the two could at best overlap to.
    ratios = [("blobN", "rw", "blobscan all / r+w", 2.0), ("blobN", "rwd", "blobscan all / r+w sync", None),
              ("blobS", "rw", "no sync / r+w", None),
              ("csvN", "rw", "csv all / r+w", 2.0), ("tabN", "rw", "table all / r+w", 2.0),
              ("tabN", "rwd", "table all / r+w sync", None), ("blob1", "cv1", "blobscan 1 / OpenCV 1", 0.5),
              ("csv1", "cv1", "csv 1 / OpenCV 1", 0.5), ("tab1", "cv1", "table 1 / OpenCV 1", 0.5),
              ("tabN", "cv1", "table all / OpenCV 1", 1.0), ("rimN", "rw", "rimmark all / r+w", 1.5),
              ("rimN", "rwd", "rimmark all / r+w sync", None),
              ("rimS", "rw", "no sync / r+w", None), ("bmpN", "decode", "bmpgrid / decode", 1.1),
              ("bmpS", "decode", "no sync / decode", None), ("bmpN", "brw", "bmpgrid / BMP r+w", None),
              ("bmpN", "brwd", "bmpgrid / BMP r+w sync", None),
              ("bmpN", ("decode", "brwd"), "bmpgrid / max(decode, BMP r+w sync)", None)]
    ratios = [r for r in ratios if any(r[0] in by and all(k in by for k in (r[1] if isinstance(r[1], tuple)
                                                                             else (r[1],))) for by in data.values())]
    head = ["size", "scene"] + [r[2] for r in ratios]
    body = []
    worst = {}
    for (size, scene), by in data.items():
        if size not in big:
            continue
        row = [str(size), scene]
        for a, b, label, limit in ratios:
            v = ratio(by, a, b)
            row.append(fmt(v))
            if v is not None and limit is not None:
                worst[label] = max(worst.get(label, 0), v)
        body.append(row)
    out.append(("ratios at 64 Mcell and above (targets: blobscan and csv all <= 2.0, one thread <= 0.5, "
                "rimmark all <= 1.5, bmpgrid <= 1.1)", table(head, body)))

    # Flatness: the largest over the smallest ns per cell from 16 Mcell up.
    flat_keys = [(k, h) for k, h in present if k in ("blob1", "blobN", "csv1", "csvN", "tab1", "tabN", "rim1", "rimN", "bmp1", "bmpN")]
    head = ["scene"] + [h for _, h in flat_keys]
    body = []
    flat_worst = 0
    for scene in SCENES:
        row = [scene]
        for k, _ in flat_keys:
            vals = [ns(data[(s, scene)][k]) for s in scaled if (s, scene) in data and k in data[(s, scene)]]
            if len(vals) < 2:
                row.append("-")
                continue
            v = max(vals) / min(vals)
            flat_worst = max(flat_worst, v)
            row.append("%.2f (%.2f)" % (v, vals[-1] / vals[0]))
        body.append(row)
    out.append(("largest over smallest ns per cell at %s cells a side (target <= 1.3), and in brackets the "
                "largest size's over the smallest's (below 1: cheaper per cell when larger)"
                % ", ".join("%d" % s for s in scaled),
                table(head, body)))

    peak_keys = [(k, h) for k, h in present if k in ("blob1", "blobN", "csv1", "csvN", "tab1", "tabN", "rim1", "rimN", "bmp1", "bmpN")]
    head = ["size"] + [h for _, h in peak_keys]
    body = []
    for size in sorted({s for s, _ in data}):
        row = [str(size)]
        for k, _ in peak_keys:
            peaks = [data[(size, sc)][k]["peak"] for sc in SCENES if (size, sc) in data and k in data[(size, sc)]]
            row.append("%d" % max(peaks) if peaks else "-")
        body.append(row)
    out.append(("peak MiB, largest over the scenes", table(head, body)))

    summary = ["worst %s at 64 Mcell and above: %.2f" % (k, v) for k, v in worst.items()]
    summary.append("worst largest/smallest ns per cell from 16 Mcell up: %.2f" % flat_worst)

    with open(md_path, "w") as f:
        f.write("`bench/scale.sh` on %s, best of %s interleaved rounds (%s at 256 Mcell). all: %s threads; "
                "no sync: all cores with fdatasync a no-op; OpenCV: connectedComponentsWithStats alone; "
                "r+w: the grid read through a 1 MiB buffer and a file of the grid's size written; "
                "BMP r+w: the same for the picture; r+w sync, BMP r+w sync: the same jobs done durably as the "
                "shared writer does them (write-back started every 8 MiB, synced behind the writes every 4 MiB, fdatasync, rename, directory "
                "synced).\n"
                % (os.environ.get("BENCH_MACHINE", "this machine"), os.environ.get("BENCH_ROUNDS_SMALL",
                   os.environ.get("BENCH_ROUNDS", "5")), os.environ.get("BENCH_ROUNDS_LARGE", "3"),
                   os.cpu_count()))
        for title, (text, md) in out:
            print(title)
            print(text)
            print()
            f.write("\n%s:\n\n%s" % (title, md))
        f.write("\n" + "".join("- %s\n" % s for s in summary))
    print("\n".join(summary))

    if png_path:
        plot(data, present, png_path)


def plot(data, present, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"blob": ("blobscan", "tab:blue"), "csv": ("blobscan csv", "tab:cyan"),
              "tab": ("blobscan table alone", "tab:olive"),
              "rim": ("rimmark", "tab:green"), "bmp": ("bmpgrid", "tab:red"), "cv": ("OpenCV label", "tab:purple")}
    floors = {"cp": ("cp", ":"), "rw": ("read+write", "--"), "brw": ("BMP read+write", "-."),
              "rwd": ("read+write+sync", (0, (1, 1))), "brwd": ("BMP read+write+sync", (0, (3, 1, 1, 1, 1, 1))),
              "decode": ("bare decode (bmpgrid's peer)", (0, (5, 2, 1, 2)))}
    sizes = sorted({s for s, _ in data})
    fig, axes = plt.subplots(2, 3, figsize=(12, 7), sharex=True, sharey=True)
    for ax, scene in zip(axes.flat, SCENES):
        xs = [s * s / 1e6 for s in sizes]
        for k, _ in present:
            ys = [ns(data[(s, scene)][k]) if (s, scene) in data and k in data[(s, scene)] else None for s in sizes]
            if all(y is None for y in ys):
                continue
            if k in floors:
                label, ls = floors[k]
                ax.plot(xs, ys, color="tab:red" if k == "decode" else "grey", linestyle=ls, label=label,
                        linewidth=1)
                continue
            base = k.rstrip("1NS")
            if base not in styles:
                continue
            name, color = styles[base]
            if k.endswith("1"):
                ax.plot(xs, ys, color=color, linestyle=":", marker=".", label=name + ", 1 thread")
            elif k.endswith("N"):
                one = any(base + "1" in by for by in data.values())
                ax.plot(xs, ys, color=color, marker="o", markersize=3,
                        label=name + (", all cores" if one else " (default: all cores)"))
            elif k.endswith("S"):
                ax.plot(xs, ys, color=color, linestyle="--", linewidth=0.8, label=name + ", all cores, no sync")
        ax.set_title(scene)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(True, which="both", linewidth=0.3)
    for ax in axes[1]:
        ax.set_xlabel("Mcell")
    for ax in axes[:, 0]:
        ax.set_ylabel("ns per cell")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=5, fontsize=8)
    fig.suptitle("whole runs, ns per cell (best of the rounds)")
    fig.tight_layout(rect=(0, 0.1, 1, 0.96))
    fig.savefig(path, dpi=66)


if __name__ == "__main__":
    main()
