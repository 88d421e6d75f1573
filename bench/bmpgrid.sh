#!/usr/bin/env bash
# bench/bmpgrid.sh - bmpgrid beside the decoder alone, a numpy conversion and
# the I/O floor, on $DATA/big.bmp (12000 x 12000, 24 bits) and $DATA/scene.bmp.
# Called by bench/run.sh with BIN (release programs) and DATA (inputs).
#
#   bare decode  gdk-pixbuf's own file loader, nothing done with the pixels
#                (target: bmpgrid <= 1.2 x it)
#   huge pages   the same decode with the huge-page hint bmpgrid's reader gives:
#                what bmpgrid adds on top of the decoding it cannot avoid
#   numpy        read the BMP, red == 255, write the same text grid
#   cat grid     copying a file of the grid's size: the cost of writing it
# Then big.bmp as a PNG (bmpgrid beside the bare PNG decode) and with a
# --lit rule of three channels beside the default rule.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?}" "${DATA:?}"
work=$BENCH_TMP/bmpgrid
mkdir -p "$work"

# The decoder alone, built here so that the benchmark needs no build target.
cat >"$work/bare_decode.c" <<'EOF'
/* bare_decode FILE: gdk-pixbuf's file loader. bare_decode --huge FILE: a BMP
   loader fed by hand that asks for huge pages for the picture, as bmpgrid's
   reader does: the fastest decode bmpgrid could be compared with. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
static void prepared(GdkPixbufLoader *loader, gpointer unused) {
  guint n = 0;
  const guint8 *p = gdk_pixbuf_get_pixels_with_length(gdk_pixbuf_loader_get_pixbuf(loader), &n);
  uintptr_t huge = 2u << 20, b = ((uintptr_t)p + huge - 1) & ~(huge - 1), e = ((uintptr_t)p + n) & ~(huge - 1);
  (void)unused;
  if (e > b) madvise((void *)b, e - b, MADV_HUGEPAGE);
}
int main(int argc, char **argv) {
  GError *err = NULL;
  GdkPixbuf *p;
  if (argc == 3 && strcmp(argv[1], "--huge") == 0) {
    static guchar buf[1 << 20];
    size_t n;
    FILE *f = fopen(argv[2], "rb");
    GdkPixbufLoader *l = gdk_pixbuf_loader_new_with_type("bmp", &err);
    if (!f || !l) return 1;
    g_signal_connect(l, "area-prepared", G_CALLBACK(prepared), NULL);
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      if (!gdk_pixbuf_loader_write(l, buf, n, &err)) break;
    fclose(f);
    if (!gdk_pixbuf_loader_close(l, err ? NULL : &err)) { fprintf(stderr, "%s\n", err->message); return 1; }
    p = g_object_ref(gdk_pixbuf_loader_get_pixbuf(l));
    g_object_unref(l);
  } else {
    p = gdk_pixbuf_new_from_file(argv[1], &err);
    if (!p) { fprintf(stderr, "%s\n", err->message); return 1; }
  }
  printf("%d %d\n", gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
  g_object_unref(p);
  return 0;
}
EOF
cc -O2 -o "$work/bare_decode" "$work/bare_decode.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)

cat >"$work/to_png.c" <<'EOF'
/* to_png IN OUT: IN as a PNG, written by gdk-pixbuf (compression level 6). */
#include <gdk-pixbuf/gdk-pixbuf.h>
int main(int argc, char **argv) {
  GError *err = NULL;
  GdkPixbuf *p = argc == 3 ? gdk_pixbuf_new_from_file(argv[1], &err) : NULL;
  return p && gdk_pixbuf_save(p, argv[2], "png", &err, "compression", "6", NULL) ? 0 : 1;
}
EOF
cc -O2 -o "$work/to_png" "$work/to_png.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)

cat >"$work/numpy_grid.py" <<'EOF'
import struct, sys
import numpy as np
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as f:
    head = f.read(54)
offset, = struct.unpack_from("<I", head, 10)
w, h, _, bpp = struct.unpack_from("<iiHH", head, 18)
assert bpp == 24
row = (w * 3 + 3) // 4 * 4
data = np.fromfile(src, dtype=np.uint8, count=row * abs(h), offset=offset).reshape(abs(h), row)
if h > 0:
    data = data[::-1]  # bottom row first in the file
cells = np.empty((abs(h), w + 1), dtype=np.uint8)
cells[:, :w] = (data[:, 2:w * 3:3] == 255) + ord("0")
cells[:, w] = ord("\n")
with open(dst, "wb") as f:
    f.write(b"%d\n%d\n" % (w, abs(h)))
    cells.tofile(f)
EOF

# measure_fresh LABEL CELLS GRID CMD... : like measure, with GRID removed
# before each run, so that no run pays for replacing the previous run's file
# (on ext4 a rename over an existing file starts writing the new one out).
measure_fresh() {
  local label=$1 cells=$2 grid=$3 best="" peak=0 i
  shift 3
  for ((i = 0; i < REPEAT; i++)); do
    rm -f "$grid"
    REPEAT=1 measure "$label" "$cells" "$@" >/dev/null
    if [ -z "$best" ] || awk -v a="$SECS" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$SECS; fi
    [ "$PEAK_MB" -gt "$peak" ] && peak=$PEAK_MB
  done
  SECS=$best PEAK_MB=$peak
  report "$label" "$cells" "$SECS" "$PEAK_MB"
}

for name in big scene; do
  # bmpgrid writes beside its picture; a link keeps the grid out of DATA.
  ln -sf "$DATA/$name.bmp" "$work/$name.bmp"
  size=$(/usr/bin/python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(26); print(*struct.unpack_from('<ii', d, 18))" "$DATA/$name.bmp")
  w=${size% *} h=${size#* }
  cells=$((w * h))
  echo "-- $name.bmp: $w x $h"
  measure "bare decode (gdk_pixbuf_new_from_file)" "$cells" "$work/bare_decode" "$DATA/$name.bmp"
  bare=$SECS bare_peak=$PEAK_MB
  measure "decode with huge pages (bmpgrid's way)" "$cells" "$work/bare_decode" --huge "$DATA/$name.bmp"
  huge=$SECS
  measure_fresh "bmpgrid" "$cells" "$work/$name.txt" "$BIN/bmpgrid" "$work/$name.bmp"
  ours=$SECS ours_peak=$PEAK_MB
  measure_fresh "numpy (/usr/bin/python3)" "$cells" "$work/$name.numpy.txt" /usr/bin/python3 "$work/numpy_grid.py" "$DATA/$name.bmp" "$work/$name.numpy.txt"
  numpy=$SECS
  measure_fresh "cat grid (I/O floor)" "$cells" "$work/$name.copy.txt" sh -c 'cat "$1" >"$2"' _ "$work/$name.txt" "$work/$name.copy.txt"
  floor=$SECS
  if ! cmp -s "$work/$name.txt" "$work/$name.numpy.txt"; then echo "bmpgrid and numpy grids differ for $name"; exit 1; fi
  if [ "$name" = scene ] && ! cmp -s "$work/$name.txt" "$DATA/scene.txt"; then
    echo "bmpgrid's grid differs from the generated scene.txt"
    exit 1
  fi
  ratio "bmpgrid / bare decode (target <= 1.2)" "$ours" "$bare"
  ratio "bmpgrid / decode with huge pages" "$ours" "$huge"
  ratio "numpy / bmpgrid" "$numpy" "$ours"
  ratio "cat grid / bmpgrid" "$floor" "$ours"
  echo "peak memory: bmpgrid $ours_peak MiB, bare decode $bare_peak MiB, picture $(( $(stat -L -c %s "$DATA/$name.bmp") / 1048576 )) MiB"
  rm -f "$work/$name.txt" "$work/$name.numpy.txt" "$work/$name.copy.txt"
done

# The same picture as a PNG, and a rule of three channels.
name=big
ln -sf "$DATA/$name.bmp" "$work/$name.bmp"
"$BIN/bmpgrid" "$work/$name.bmp"
mv "$work/$name.txt" "$work/$name.bmp.txt"
"$work/to_png" "$DATA/$name.bmp" "$work/${name}_png.bmp"  # named .bmp: the content tells the format
w=$(sed -n 1p "$work/$name.bmp.txt") h=$(sed -n 2p "$work/$name.bmp.txt")
cells=$((w * h))
echo "-- $name as PNG ($(($(stat -c %s "$work/${name}_png.bmp") / 1024)) KiB) and with --lit"
measure "bare PNG decode (gdk_pixbuf_new_from_file)" "$cells" "$work/bare_decode" "$work/${name}_png.bmp"
bare=$SECS
measure_fresh "bmpgrid on the PNG" "$cells" "$work/${name}_png.txt" "$BIN/bmpgrid" "$work/${name}_png.bmp"
ours=$SECS
if ! cmp -s "$work/${name}_png.txt" "$work/$name.bmp.txt"; then echo "the PNG's grid differs from the BMP's"; exit 1; fi
ratio "bmpgrid on PNG / bare PNG decode" "$ours" "$bare"
measure_fresh "bmpgrid on the BMP, default rule" "$cells" "$work/$name.txt" "$BIN/bmpgrid" "$work/$name.bmp"
default=$SECS
measure_fresh "bmpgrid --lit red>=200,green<=80,blue<=80" "$cells" "$work/$name.txt" \
  "$BIN/bmpgrid" --lit 'red>=200,green<=80,blue<=80' "$work/$name.bmp"
ratio "three-channel rule / default rule" "$SECS" "$default"
rm -f "$work/$name.txt" "$work/$name.bmp.txt" "$work/${name}_png.txt" "$work/${name}_png.bmp"
