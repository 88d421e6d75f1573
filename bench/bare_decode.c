/* bare_decode FILE: the bare decode by the library made for the format, a
   row at a time, nothing done with the pixels: PNG through libpng (8-bit
   RGB, as the reader asks for it), JPEG through libjpeg (RGB scanlines),
   BMP (24-bit, uncompressed, bottom-up) by reading its rows from the end.
   Prints the size. The floor that a reader of that format cannot go below.
   bare_decode FILE --grid OUT: the same decode, then the text grid of the
   picture ('1' where red is 255) written to OUT, for checking a program's
   grid (not timed). --huge before FILE is taken and ignored (older runs). */
#include <stdio.h>  /* before jpeglib.h, which needs FILE and size_t */
#include <stddef.h>

#include <jpeglib.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *grid;
static unsigned char *line;

static void grid_row(const unsigned char *px, long width, int step) {
  if (!grid) return;
  for (long x = 0; x < width; x++) line[x] = px[x * step] == 255 ? '1' : '0';
  line[width] = '\n';
  fwrite(line, 1, (size_t)width + 1, grid);
}

static void start_grid(long width, long height) {
  if (!grid) return;
  line = malloc((size_t)width + 1);
  fprintf(grid, "%ld\n%ld\n", width, height);
}

static int png_decode(FILE *f, long *w, long *h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  unsigned char *row = NULL;
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, f);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  *w = (long)png_get_image_width(png, info);
  *h = (long)png_get_image_height(png, info);
  int channels = png_get_channels(png, info);
  row = malloc(png_get_rowbytes(png, info));
  start_grid(*w, *h);
  for (long y = 0; y < *h; y++) {
    png_read_row(png, row, NULL);
    grid_row(row, *w, channels);
  }
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(row);
  return 0;
}

static int jpeg_decode(FILE *f, long *w, long *h) {
  struct jpeg_decompress_struct c;
  struct jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  *w = c.output_width;
  *h = c.output_height;
  unsigned char *row = malloc((size_t)*w * 3);
  start_grid(*w, *h);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&c, rows, 1);
    grid_row(row, *w, 3);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  free(row);
  return 0;
}

static int bmp_decode(FILE *f, long *w, long *h) {
  unsigned char head[54];
  if (fread(head, 1, sizeof head, f) != sizeof head) return 1;
  uint32_t offset = head[10] | head[11] << 8 | head[12] << 16 | (uint32_t)head[13] << 24;
  int32_t width = (int32_t)(head[18] | head[19] << 8 | head[20] << 16 | (uint32_t)head[21] << 24);
  int32_t height = (int32_t)(head[22] | head[23] << 8 | head[24] << 16 | (uint32_t)head[25] << 24);
  int bpp = head[28];
  if (bpp != 24 || width <= 0 || height <= 0) return 1;
  *w = width;
  *h = height;
  size_t row_bytes = ((size_t)width * 3 + 3) / 4 * 4;
  unsigned char *row = malloc(row_bytes);
  start_grid(*w, *h);
  for (long y = 0; y < height; y++) {
    if (fseeko(f, (off_t)offset + (off_t)(height - 1 - y) * (off_t)row_bytes, SEEK_SET) != 0 ||
        fread(row, 1, row_bytes, f) != row_bytes)
      return 1;
    grid_row(row + 2, *w, 3);  /* red is the third byte of each pixel */
  }
  free(row);
  return 0;
}

int main(int argc, char **argv) {
  int a = 1;
  if (a < argc && strcmp(argv[a], "--huge") == 0) a++;
  if (a >= argc) return 2;
  const char *path = argv[a];
  if (a + 2 < argc && strcmp(argv[a + 1], "--grid") == 0) grid = fopen(argv[a + 2], "wb");
  FILE *f = fopen(path, "rb");
  unsigned char magic[4] = {0};
  long w = 0, h = 0;
  int failed = 1;
  if (!f || fread(magic, 1, 4, f) != 4) return 1;
  rewind(f);
  if (magic[0] == 0x89 && magic[1] == 'P') failed = png_decode(f, &w, &h);
  else if (magic[0] == 0xff && magic[1] == 0xd8) failed = jpeg_decode(f, &w, &h);
  else if (magic[0] == 'B' && magic[1] == 'M') failed = bmp_decode(f, &w, &h);
  fclose(f);
  if (grid && fclose(grid) != 0) return 1;
  if (failed) return 1;
  printf("%ld %ld\n", w, h);
  return 0;
}
