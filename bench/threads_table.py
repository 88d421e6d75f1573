"""threads_table.py RESULTS OUT SIZE ROUNDS MACHINE LOAD_START LOAD_END CAP_MIB TIMEOUT -
turns bench/threads.sh's results into two Markdown tables, printed and written
to OUT.

RESULTS rows (tabs):
  run SCENE JOB THREADS SECONDS PEAK_MIB ok|failed WHY CELLS  (THREADS "floor":
      the job's durable floor; SECONDS "-" when no run succeeded)
  mem CASE THREADS SECONDS PEAK_MIB STATUS WHY CAP  (CAP: address or resident)

Table 1, per scene and job: the best seconds at each thread count, the
speedup over one thread, the ratio to the durable floor at every core, peak
memory at one thread and at every core, and each count whose speedup falls
below that of a smaller count. Table 2: the memory cases.
"""
import os
import sys


def main():
    if len(sys.argv) != 10:
        sys.exit("usage: threads_table.py RESULTS OUT SIZE ROUNDS MACHINE LOAD_START LOAD_END CAP_MIB TIMEOUT")
    results, out, size, rounds, machine, load_start, load_end, cap, timeout = sys.argv[1:]
    runs = {}  # (scene, job) -> {threads: (secs or None, peak, why)}
    order = []
    mem = []
    counts = []
    for line in open(results, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if f[0] == "run":
            scene, job, n, secs, peak, ok, why = f[1:8]
            key = (scene, job)
            if key not in runs:
                runs[key] = {}
                order.append(key)
            runs[key][n] = (float(secs) if ok == "ok" else None, int(peak), why)
            if n != "floor" and int(n) not in counts:
                counts.append(int(n))
        elif f[0] == "mem":
            mem.append(f[1:8])
    counts.sort()
    top = str(counts[-1])
    chosen = os.environ.get("BENCH_SCENES", "").split()
    scenes = " BENCH_SCENES='%s'" % " ".join(chosen) if chosen else ""
    lines = [
        "`BENCH_SIZE=%s%s bench/threads.sh`: %s x %s cells, on %s; load average %s at the start, %s at the end "
        "(the machine is shared: other builds and tests ran beside it); best of %s interleaved rounds; "
        "each run capped at %s s and %s MiB (of address space, or of resident memory where the memory table "
        "says so)." % (size, scenes, size, size, machine, load_start, load_end, rounds, timeout, cap),
        "",
        "| scene | job | " + " | ".join("%d thread%s" % (n, "" if n == 1 else "s") for n in counts)
        + " | durable floor | x floor, %s threads | peak MiB, 1 / %s | speedup falls |" % (top, top),
        "|---|---|" + "---|" * (len(counts) + 4),
    ]
    failures = []
    falls_all = []
    for scene, job in order:
        got = runs[(scene, job)]
        one = got.get("1", (None, 0, ""))[0]
        cells = []
        best_before = [(1.0, 1)] if one is not None else []  # (speedup, n) of the smaller counts
        falls = []
        for n in counts:
            secs, peak, why = got.get(str(n), (None, 0, "not run"))
            if secs is None:
                cells.append("failed")
                failures.append("%s %s at %d threads: %s" % (scene, job, n, why))
                continue
            if n == 1 or one is None:
                cells.append("%.3f" % secs)
                continue
            speedup = one / secs
            cells.append("%.3f (%.2fx)" % (secs, speedup))
            if best_before:
                top_before = max(best_before)
                if speedup < top_before[0]:
                    falls.append("%d: %.2fx < %d: %.2fx" % (n, speedup, top_before[1], top_before[0]))
            best_before.append((speedup, n))
        floor = got.get("floor", (None, 0, ""))[0]
        last = got.get(top, (None, 0, ""))[0]
        ratio = "%.2f" % (last / floor) if floor and last else "-"
        peaks = "%s / %s" % (got["1"][1] if one is not None else "-", got[top][1] if last is not None else "-")
        if floor is None:
            failures.append("%s %s floor: %s" % (scene, job, got.get("floor", (None, 0, "not run"))[2]))
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            scene, job, " | ".join(cells), "%.3f" % floor if floor else "failed", ratio, peaks,
            "; ".join(falls) if falls else ""))
        falls_all += ["%s %s: %s" % (scene, job, x) for x in falls]
    lines.append("")
    lines.append("Seconds, best of the rounds (speedup over one thread); report: the default report and out.txt; "
                 "csv: `--format csv` (the table on standard output and out.txt); table: `--format csv --no-output "
                 "--table FILE`. Durable floor: the grid read and all the job's bytes written, synced and renamed as "
                 "the shared writer does it. Speedup falls: a count whose speedup is below that of a smaller count.")
    if failures:
        lines.append("")
        lines.append("Runs that failed or were refused: " + "; ".join(failures) + ".")
    if mem:
        lines += [
            "",
            "Memory cases, one run each:",
            "",
            "| case | --threads | memory cap (%s MiB) | status | seconds | peak MiB | first line of standard error |"
            % cap,
            "|---|---|---|---|---|---|---|",
        ]
    for label, threads, secs, peak, status, why, kind in mem:
        lines.append("| %s | %s | %s | %s | %.3f | %s | %s |" % (
            label, threads, "address space" if kind == "address" else "resident", status, float(secs), peak,
            why.replace("|", "\\|")))
    text = "\n".join(lines) + "\n"
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    print(text, end="")
    if falls_all:
        print("\nspeedup falls with more threads:\n  " + "\n  ".join(falls_all))


if __name__ == "__main__":
    main()
