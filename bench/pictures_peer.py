"""pictures_peer.py PICTURE OUT [THREADS [TIMEFILE]] - the peer of blobscan --format csv
on a picture: cv2.imread (IMREAD_COLOR: 8-bit BGR, as the scenes are RGB),
the default lit rule red=255 (red is channel 2 of OpenCV's BGR), and one
cv2.connectedComponentsWithStats call (4-connectivity). THREADS is OpenCV's
thread count (cv2.setNumThreads; default 0, OpenCV's own choice: every core).
TIMEFILE gets a line with the seconds of the three steps alone (read,
threshold, labelling; its own clock, without the start of Python and the
loading of OpenCV): the figure the table job is held against.

OUT is '-' in the timed runs: nothing is written. Otherwise OUT is a file of
blobscan's table, its columns size, xmin, xmax, ymin and ymax alone, the
values separated by spaces or newlines, and the blocks are compared with it
as sets: the same number of blocks, each of the same size and box. Prints the
two counts; exit status 0 when all agree, 3 when the counts agree but sizes
or boxes do not, 4 when the counts differ (not timed: the sort and the
comparison are numpy's, a few seconds for millions of blocks).

pictures_peer.py --grid PICTURE OUT writes the lit cells as a text grid, to
hold the decode itself against bmpgrid's grid of the same picture.
"""
import sys
import time

import cv2
import numpy as np


def lit_of(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit("pictures_peer.py: cannot read %s" % path)
    return (img[:, :, 2] == 255).view(np.uint8)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--grid"] and len(args) == 3:
        from gen_inputs import write_grid  # the scenes' own grid writer
        write_grid(args[2], lit_of(args[1]))
        return
    if len(args) not in (2, 3, 4):
        sys.exit("usage: pictures_peer.py PICTURE OUT [THREADS [TIMEFILE]] | --grid PICTURE OUT")
    cv2.setNumThreads(int(args[2]) if len(args) >= 3 else 0)
    t0 = time.perf_counter()
    lit = lit_of(args[0])
    _, labels, stats, centroids = cv2.connectedComponentsWithStats(lit, connectivity=4, ltype=cv2.CV_32S)
    if len(args) == 4:
        with open(args[3], "a") as f:
            f.write("%.6f\n" % (time.perf_counter() - t0))
    if args[1] == "-":
        return
    # The comparison holds both tables twice; the picture and the labels go first.
    del lit, labels, centroids
    s = stats[1:]
    x, y, w, h, size = s[:, 0], s[:, 1], s[:, 2], s[:, 3], s[:, 4]
    theirs = np.stack([size, x, x + w - 1, y, y + h - 1], axis=1)
    del s, stats
    ours = np.fromfile(args[1], dtype=np.int32, sep=" ")
    if ours.size % 5:
        sys.exit("pictures_peer.py: %s does not hold five numbers a block" % args[1])
    ours = ours.reshape(-1, 5)
    print("blocks: blobscan %d, OpenCV %d" % (len(ours), len(theirs)))
    if len(ours) != len(theirs):
        sys.exit(4)
    if not np.array_equal(in_order(ours), in_order(theirs)):
        sys.exit(3)


def in_order(rows):
    return rows[np.lexsort(rows.T[::-1])]


if __name__ == "__main__":
    main()
