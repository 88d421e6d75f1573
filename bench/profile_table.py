"""profile_table.py MARKDOWN RUN... - where the CPU time of whole runs goes,
from `perf script` dumps of `perf record -g -e cpu-clock` (bench/profile.sh).

Each RUN is LABEL=WALL=DUMP (WALL: the run's best wall time without perf). Every sample is put in one part by its kernel
call chain: read (a read or pread system call), write (write, pwrite), sync
(fdatasync, fsync, the early write-back of sync_file_range, rename), page
faults (the first touch of memory, zeroing), other kernel (mmap, munmap, process exit, ...), else the program's own work,
named by its leaf function. Prints the table and writes it as Markdown."""
import collections
import re
import sys

FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)(?:\+0x[0-9a-f]+)?\s+\((.*)\)$")
PARTS = [
    ("read", ("vfs_read", "ksys_read", "__x64_sys_pread64", "__x64_sys_read", "filemap_read")),
    ("write", ("vfs_write", "ksys_write", "__x64_sys_pwrite64", "__x64_sys_write")),
    ("sync", ("__x64_sys_fdatasync", "__x64_sys_fsync", "ext4_sync_file", "__x64_sys_sync_file_range",
              "__x64_sys_rename",
              "__x64_sys_renameat2", "do_renameat2")),
    ("faults", ("exc_page_fault", "asm_exc_page_fault")),
]
ORDER = ["read", "write", "sync", "faults", "kernel", "own"]


def classify(stack):
    names = [n for n, _ in stack]
    for part, marks in PARTS:
        if any(n in marks for n in names):
            return part, None
    if stack and stack[0][1] == "[kernel.kallsyms]":
        calls = [n for n in names if n.startswith("__x64_sys_")]
        return "kernel", calls[0][len("__x64_"):] if calls else stack[0][0]
    if not stack:
        return "own", "[unknown]"
    name, dso = stack[0]
    return "own", name if name != "[unknown]" else "[%s]" % dso.rsplit("/", 1)[-1]


def samples(path):
    stack = []
    for line in open(path, errors="replace"):
        if not line.strip():
            if stack:
                yield stack
            stack = []
            continue
        m = FRAME.match(line)
        if m and line[0].isspace():
            stack.append((m.group(1), m.group(2)))
    if stack:
        yield stack


def short(name):
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    name = re.sub(r"<.*>", "<>", name)
    return name.replace("litgrid::", "")[:40]


def main():
    md_path, runs = sys.argv[1], sys.argv[2:]
    head = ["run", "wall s", "CPU s"] + ["%s %%" % p for p in ORDER] + ["own work: leading functions (% of CPU)",
                                                               "other kernel: leading"]
    body = []
    for run in runs:
        label, wall, dump = run.split("=", 2)
        parts = collections.Counter()
        own = collections.Counter()
        kernel = collections.Counter()
        n = 0
        for stack in samples(dump):
            part, leaf = classify(stack)
            parts[part] += 1
            if part == "own":
                own[short(leaf)] += 1
            elif part == "kernel":
                kernel[short(leaf)] += 1
            n += 1
        n = max(n, 1)
        top = ", ".join("%s %.0f" % (f, 100.0 * c / n) for f, c in own.most_common(4))
        ktop = ", ".join("%s %.0f" % (f, 100.0 * c / n) for f, c in kernel.most_common(2))
        body.append([label, "%.3f" % float(wall), "%.3f" % (n / 1000.0)]
                    + ["%.0f" % (100.0 * parts[p] / n) for p in ORDER] + [top, ktop])
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    for r in [head] + body:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    with open(md_path, "w") as f:
        f.write("| " + " | ".join(head) + " |\n|" + "---|" * len(head) + "\n")
        for r in body:
            f.write("| " + " | ".join(r) + " |\n")


if __name__ == "__main__":
    main()
