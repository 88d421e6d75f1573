"""rss_cap.py MIB CMD... - runs CMD and kills it (SIGKILL) once its resident
memory passes MIB MiB, read from /proc every 5 ms; exits with CMD's status
(128 + the signal when a signal ended it), after a line on standard error when
it was killed for its memory.

A cap on the address space (prlimit --as) also counts what a program reserves
and never touches, such as the stack of each thread (8 MiB by default) and
the allocator's arena per thread: a run at 1024 threads passes any such cap
while using little memory. bench/threads.sh runs those cases under this cap
instead, so that a runaway run still cannot take a shared machine down.
"""
import os
import signal
import subprocess
import sys
import time


def resident_mib(pid):
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError):
        pass
    return 0


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: rss_cap.py MIB CMD...")
    cap = int(sys.argv[1])
    child = subprocess.Popen(sys.argv[2:])
    killed = 0
    while child.poll() is None:
        rss = resident_mib(child.pid)
        if rss > cap:
            killed = rss
            child.send_signal(signal.SIGKILL)
            child.wait()
            break
        time.sleep(0.005)
    if killed:
        print("rss_cap.py: killed at %d MiB resident, over the cap of %d MiB" % (killed, cap), file=sys.stderr)
    status = child.returncode
    sys.exit(128 - status if status < 0 else status)


if __name__ == "__main__":
    main()
