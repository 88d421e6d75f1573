/* bare_decode FILE: gdk-pixbuf's file loader, nothing done with the pixels.
   bare_decode --huge FILE: a BMP-only loader fed in 1 MiB chunks that asks for
   huge pages for the picture as soon as it is allocated, as bmpgrid's reader
   does: the fairest decode to compare bmpgrid with.
   bare_decode --huge FILE --grid OUT: the same decode, then the text grid of
   the picture ('1' where red is 255) written to OUT, for checking bmpgrid's
   grid (not timed). */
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

static int write_grid(GdkPixbuf *p, const char *path) {
  int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
  int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
  const guint8 *pixels = gdk_pixbuf_read_pixels(p);
  char *line = g_malloc((size_t)w + 1);
  FILE *f = fopen(path, "wb");
  int x, y;
  if (!f) return 1;
  fprintf(f, "%d\n%d\n", w, h);
  for (y = 0; y < h; y++) {
    const guint8 *row = pixels + (size_t)y * stride;
    for (x = 0; x < w; x++) line[x] = row[(size_t)x * channels] == 255 ? '1' : '0';
    line[w] = '\n';
    fwrite(line, 1, (size_t)w + 1, f);
  }
  g_free(line);
  return fclose(f) != 0;
}

int main(int argc, char **argv) {
  GError *err = NULL;
  GdkPixbuf *p;
  if (argc >= 3 && strcmp(argv[1], "--huge") == 0) {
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
    if (argc == 5 && strcmp(argv[3], "--grid") == 0 && write_grid(p, argv[4])) return 1;
  } else {
    p = gdk_pixbuf_new_from_file(argv[1], &err);
    if (!p) { fprintf(stderr, "%s\n", err->message); return 1; }
  }
  printf("%d %d\n", gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
  g_object_unref(p);
  return 0;
}
