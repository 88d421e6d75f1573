"""table.py RESULTS MARKDOWN - prints the benchmark table from bench/lib.sh's
results rows and writes it as Markdown to MARKDOWN.

One row per scene and program: the program's best whole run, ns per cell, peak
RSS, its ratio to the fairest peer and to the two I/O floors; then every
contestant's own figures.
"""
import collections
import os
import sys

SCENE_NOTES = {
    "large": "few large blocks",
    "shapes": "63 blocks: spirals, rings, stairs, meshes, combs, crosses",
    "small": "100000 small blocks (blobscan: the report stops at 63 blocks, exit 3)",
    "noise": "random noise, 50% lit, millions of blocks (blobscan: exit 3 as for small)",
    "comb": "row 0 and every other column lit, one block",
    "snake": "one serpentine over the whole grid",
    "stream-8000x8000": "bands of small blocks, 8000 x 8000 (table: the streaming path)",
    "stream-100000x20000": "the same bands, 100000 x 20000, 2 GB on disk (table: streaming)",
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
        ours = by.get("ours")
        if ours is None:
            continue  # a group of other figures only: listed below

        def against(role):
            other = by.get(role)
            if other is None:
                return ["-", "-"]
            return ["%.3f s" % other["secs"], "%.2f" % (ours["secs"] / other["secs"])]

        main_rows.append([scene, program, "%.3f" % ours["secs"], "%.2f" % ns(ours), ours["peak"]]
                         + against("fair") + against("cp") + against("rw"))
    inner_lines = []
    for program in collections.OrderedDict((p, None) for _, p in groups):
        parts = []
        for (scene, prog), cs in groups.items():
            by = {c["role"]: c for c in cs}
            if prog == program and "ours" in by and "inner" in by:
                parts.append("%s %.2f" % (scene, by["ours"]["secs"] / by["inner"]["secs"]))
                inner_label = by["inner"]["label"]
        if parts:
            inner_lines.append("%s whole run over the %s: %s." % (program, inner_label.replace(" (same runs)", ""), ", ".join(parts)))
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

    scenes = collections.OrderedDict((s, None) for s, _ in groups)
    legend = "; ".join("`%s` %s" % (s, SCENE_NOTES.get(s, s)) for s in scenes)
    size = os.environ.get("BENCH_SIZE", "8000")
    rounds = os.environ.get("BENCH_ROUNDS", "5")
    command = " ".join(["%s=%s" % (k, v) for k, v in (("BENCH_SIZE", size), ("BENCH_ROUNDS", rounds))
                        if v != {"BENCH_SIZE": "8000", "BENCH_ROUNDS": "5"}[k]] + ["bench/run.sh"])
    print(text(head, main_rows))
    print()
    for line in inner_lines:
        print(line)
    print()
    print(text(detail_head, detail_rows))
    with open(md_path, "w") as f:
        f.write("`%s` on %s: scenes of %s x %s cells (%s), best of %s interleaved rounds. "
                "x: the program's time over the other's (above 1: the program is slower). "
                "Fairest peer: the OpenCV whole run doing the same job for blobscan and rimmark "
                "(same report and grids, byte for byte), the bare decode with bmpgrid's huge-page "
                "hint for bmpgrid. cp: `cp` of the input; read+write: the input read through a "
                "1 MiB buffer and a file of the output's size written.\n\n"
                % (command, os.environ.get("BENCH_MACHINE", "this machine"), size, size, legend, rounds))
        f.write(markdown(head, main_rows) + "\n\n")
        if inner_lines:
            f.write("The peers' own timers around their one library call, in the same runs: "
                    + " ".join(inner_lines) + "\n\n")
        f.write("Every contestant:\n\n")
        f.write(markdown(detail_head, detail_rows) + "\n")


if __name__ == "__main__":
    main()
