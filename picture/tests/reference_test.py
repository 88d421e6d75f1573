#!/usr/bin/env python3
"""reference_test.py BMPGRID KINDS_DIR - every file of kinds/ (one per kind of
each format, see tests/data/pictures/make_kinds.py) converted by bmpgrid
under several lit rules, against the cells of PIL's own decoding of the same
file. Exits 77 (skipped) where PIL is not installed.

The reference follows the reader's conventions where PIL has others: 16-bit
grey keeps its high byte, CMYK is turned to RGB as the reader does, and
a GIF's transparent pixels are transparent black.
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    from PIL import Image
except ImportError:
    print('PIL (python3-pil) is not installed: skipped')
    sys.exit(77)

RULES = [
    ('red=255', lambda r, g, b, a: r == 255),
    ('red>=128', lambda r, g, b, a: r >= 128),
    ('green>=128', lambda r, g, b, a: g >= 128),
    ('blue<64', lambda r, g, b, a: b < 64),
    ('alpha>=128', lambda r, g, b, a: a >= 128),
    ('gray<100', lambda r, g, b, a: (299 * r + 587 * g + 114 * b + 500) // 1000 < 100),
]


def reference_pixels(path):
    im = Image.open(path)
    im.seek(0)
    w, h = im.size
    if im.mode in ('I;16', 'I;16B', 'I'):
        values = list(im.getdata())
        return w, h, [(v >> 8, v >> 8, v >> 8, 255) for v in values]
    if im.mode == 'CMYK':
        out = []
        for c, m, y, k in im.getdata():
            out.append(((255 - k) * (255 - c) // 255, (255 - k) * (255 - m) // 255,
                        (255 - k) * (255 - y) // 255, 255))
        return w, h, out
    px = list(im.convert('RGBA').getdata())
    if im.format == 'GIF':
        px = [p if p[3] else (0, 0, 0, 0) for p in px]
    return w, h, px


def grid(w, h, px, test):
    rows = [''.join('1' if test(*px[y * w + x]) else '0' for x in range(w)) for y in range(h)]
    return '%d\n%d\n%s\n' % (w, h, '\n'.join(rows))


def main():
    bmpgrid, kinds = sys.argv[1], sys.argv[2]
    failures = checked = 0
    work = tempfile.mkdtemp()
    try:
        for name in sorted(os.listdir(kinds)):
            path = os.path.join(work, name)
            shutil.copyfile(os.path.join(kinds, name), path)
            w, h, px = reference_pixels(path)
            for rule, test in RULES:
                run = subprocess.run([bmpgrid, '--lit', rule, path], capture_output=True, text=True)
                got = open(path[:-3] + 'txt').read() if run.returncode == 0 else None
                checked += 1
                if run.returncode != 0 or got != grid(w, h, px, test):
                    failures += 1
                    print('FAIL %s under %s: %s' % (name, rule, run.stderr.strip() or 'cells differ from PIL'))
    finally:
        shutil.rmtree(work)
    print('%d passed, %d failed' % (checked - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
