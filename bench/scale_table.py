"""scale_table.py RESULTS MARKDOWN - the table of bench/scale.sh: for each size
and scene, rimmark at one thread and at all cores, its ratio to the
read-plus-write floor with and without the sync to disk, and what the sync
costs. Printed, and written as Markdown to MARKDOWN."""
import collections
import os
import sys


def main():
    results, md_path = sys.argv[1:3]
    groups = collections.OrderedDict()
    for line in open(results):
        if not line.strip():
            continue
        scene, program, role, label, secs, peak, cells = line.rstrip("\n").split("\t")
        groups.setdefault((program, scene), {})[role] = dict(secs=float(secs), peak=peak, cells=int(cells))
    head = ["size", "scene", "1 thread s", "ns/cell", "all cores s", "ns/cell", "speed-up",
            "r+w floor s", "x r+w", "no sync s", "x r+w", "sync s", "peak MiB 1 / all"]
    body = []
    for (program, scene), by in groups.items():
        one, all_, nosync, rw = by["one"], by["all"], by["nosync"], by["rw"]
        ns = lambda c: "%.2f" % (c["secs"] * 1e9 / c["cells"])
        body.append([program.split()[-1], scene, "%.3f" % one["secs"], ns(one), "%.3f" % all_["secs"],
                     ns(all_), "%.1f" % (one["secs"] / all_["secs"]), "%.3f" % rw["secs"],
                     "%.2f" % (all_["secs"] / rw["secs"]), "%.3f" % nosync["secs"],
                     "%.2f" % (nosync["secs"] / rw["secs"]), "%.3f" % (all_["secs"] - nosync["secs"]),
                     "%s / %s" % (one["peak"], all_["peak"])])

    widths = [max(len(str(r[i])) for r in [head] + body) for i in range(len(head))]
    for r in [head] + body:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())
    with open(md_path, "w") as f:
        f.write("`bench/scale.sh` on %s, best of %s interleaved rounds. x r+w: the run's time over "
                "the input read through a 1 MiB buffer plus a file of the outline's size written "
                "(bench/io_floor.cpp); no sync: all cores with fdatasync made a no-op; sync: what "
                "the shared writer's fdatasync adds.\n\n"
                % (os.environ.get("BENCH_MACHINE", "this machine"), os.environ.get("BENCH_ROUNDS", "5")))
        f.write("| " + " | ".join(head) + " |\n|" + "---|" * len(head) + "\n")
        for r in body:
            f.write("| " + " | ".join(str(v) for v in r) + " |\n")


if __name__ == "__main__":
    main()
