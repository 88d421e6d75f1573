#!/usr/bin/env python3
"""picture_inputs.py OUTDIR SIZE SCENE... - the scenes of bench/gen_inputs.py
at SIZE x SIZE pixels as pictures, written by PIL (python3-pil):

  NAME.png  8-bit RGB, no interlacing, zlib level 1: lit cells pure red
            (255, 0, 0) on black, as in the scenes' BMPs;
  NAME.jpg  baseline JPEG, quality 90, 4:2:0: lit cells white on black. Pure
            red does not survive the round trip (it decodes to red 254, so
            the default rule red=255 would light nothing); white decodes to
            255, and the edges of the shapes come out as the decoder makes
            them, which both sides of the comparison read alike.

A stamp per scene (NAME.pictures.stamp, SIZE and a digest of this file and of
gen_inputs.py) keeps pictures already made. Scenes are made three at a time
(a 16000 x 16000 scene holds about 1.5 GB while it is written).
"""
import hashlib
import os
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

import gen_inputs

Image.MAX_IMAGE_PIXELS = None  # the scenes are ours, and large on purpose


def digest():
    h = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("picture_inputs.py", "gen_inputs.py"):
        with open(os.path.join(here, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def make(job):
    out, n, name, want = job
    stamp = os.path.join(out, name + ".pictures.stamp")
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    if os.path.exists(stamp):
        os.remove(stamp)
    lit = getattr(gen_inputs, name)(n).astype(bool)
    rgb = np.zeros(lit.shape + (3,), dtype=np.uint8)
    rgb[..., 0] = lit * np.uint8(255)
    Image.fromarray(rgb).save(os.path.join(out, name + ".png"), compress_level=1)
    rgb[..., 1] = rgb[..., 0]
    rgb[..., 2] = rgb[..., 0]
    Image.fromarray(rgb).save(os.path.join(out, name + ".jpg"), quality=90, subsampling=2)
    with open(stamp, "w") as f:
        f.write(want)


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: picture_inputs.py OUTDIR SIZE SCENE...")
    out, n, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    for name in names:
        if name not in gen_inputs.ALL_SCENES:
            sys.exit("picture_inputs.py: no scene %s (scenes: %s)" % (name, " ".join(gen_inputs.ALL_SCENES)))
    os.makedirs(out, exist_ok=True)
    want = "%d %s\n" % (n, digest())
    with Pool(min(3, len(names))) as pool:
        pool.map(make, [(out, n, name, want) for name in names], chunksize=1)


if __name__ == "__main__":
    main()
