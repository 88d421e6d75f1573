"""table.py RESULTS MARKDOWN - prints the benchmark table from bench/lib.sh's
results rows and writes it as Markdown to MARKDOWN.

One row per scene and program: the program's best whole run, ns per cell, peak
RSS, its ratio to the fairest peer and to the two I/O floors; then every
contestant's own figures.
"""
import collections
import sys

SCENE_NOTES = {
    "large": "few large blocks",
    "shapes": "63 blocks: spirals, rings, stairs, meshes, combs, crosses",
    "small": "100000 small blocks (blobscan: the report stops at 63 blocks, exit 3)",
    "noise": "random noise, 50% lit, millions of blocks (blobscan: exit 3 as for small)",
    "comb": "row 0 and every other column lit, one block",
    "snake": "one serpentine over the whole grid",
}


def main():
    results, md_path = sys.argv[1:3]
    rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
    groups = collections.OrderedDict()
    for scene, program, role, label, secs, peak, cells in rows:
        groups.setdefault((scene, program), []).append(
            dict(role=role, label=label, secs=float(secs), peak=peak, cells=int(cells)))

    def ns(c):
        return c["secs"] * 1e9 / c["cells"]

    head = ["scene", "program", "seconds", "ns/cell", "peak MiB", "fairest peer", "x peer",
            "cp", "x cp", "read+write", "x r+w"]
    main_rows = []
    for (scene, program), cs in groups.items():
        by = {c["role"]: c for c in cs}
        ours, fair, cp, rw = by["ours"], by["fair"], by["cp"], by["rw"]
        main_rows.append([scene, program, "%.3f" % ours["secs"], "%.2f" % ns(ours), ours["peak"],
                          "%.3f s" % fair["secs"], "%.2f" % (ours["secs"] / fair["secs"]),
                          "%.3f s" % cp["secs"], "%.2f" % (ours["secs"] / cp["secs"]),
                          "%.3f s" % rw["secs"], "%.2f" % (ours["secs"] / rw["secs"])])
    detail_head = ["scene", "program", "contestant", "seconds", "ns/cell", "peak MiB"]
    detail_rows = []
    for (scene, program), cs in groups.items():
        for c in cs:
            detail_rows.append([scene, program, c["label"], "%.3f" % c["secs"], "%.2f" % ns(c),
                                c["peak"] or "-"])

    def text(head, body):
        widths = [max(len(str(r[i])) for r in [head] + body) for i in range(len(head))]
        return "\n".join("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip()
                         for r in [head] + body)

    def markdown(head, body):
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(str(v) for v in r) + " |" for r in body]
        return "\n".join(lines)

    cells = next(iter(groups.values()))[0]["cells"]
    scenes = collections.OrderedDict((s, None) for s, _ in groups)
    legend = "; ".join("%s: %s" % (s, SCENE_NOTES.get(s, s)) for s in scenes)
    print(text(head, main_rows))
    print()
    print(text(detail_head, detail_rows))
    with open(md_path, "w") as f:
        f.write("Scenes of %d cells (%s). Best of the rounds; x: the program's time over the "
                "other's (above 1: the program is slower). Fairest peer: the OpenCV whole run "
                "for blobscan and rimmark, the decode with the huge-page hint for bmpgrid.\n\n"
                % (cells, legend))
        f.write(markdown(head, main_rows) + "\n\n")
        f.write("Every contestant:\n\n")
        f.write(markdown(detail_head, detail_rows) + "\n")


if __name__ == "__main__":
    main()
