/* picture_scene png|jpeg|restart|progressive|scans=N WIDTH HEIGHT OUT: a
   scene of full-red discs on a dark background (a disc of radius 20 in every
   64 x 64 square, some squares empty), written row by row: PNG (8-bit RGB,
   zlib level 1, no interlace) through libpng, JPEG (quality 90, baseline or
   progressive) through libjpeg; restart: baseline with a restart interval
   every MCU row. scans=N: a progressive JPEG of N scans of
   one disc on the background, four full-precision ones (DC, then each
   component's AC) with the luma AC scan repeated: a repeat decodes to the
   same coefficients and takes a few bytes (runs of empty blocks), but a
   decoder walks every block of it. Memory: a row (scans=N: the file). */
#include <stdio.h>  /* before jpeglib.h, which needs FILE and size_t */
#include <stddef.h>

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int one_disc; /* scans=N: a single disc, so that the repeated scans are cheap */

static void scene_row(unsigned char *row, long width, long y) {
  for (long x = 0; x < width; x++) {
    long cx = x / 64 * 64 + 32, cy = y / 64 * 64 + 32, dx = x - cx, dy = y - cy;
    int in = dx * dx + dy * dy <= 400 && (x / 64 + 3 * (y / 64)) % 7 != 0 && (!one_disc || (x < 64 && y < 64));
    row[3 * x] = in ? 255 : 20;
    row[3 * x + 1] = in ? 0 : 30;
    row[3 * x + 2] = in ? 0 : 60;
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: picture_scene png|jpeg|restart|progressive|scans=N WIDTH HEIGHT OUT\n");
    return 2;
  }
  long width = atol(argv[2]), height = atol(argv[3]);
  FILE *f = fopen(argv[4], "wb");
  unsigned char *row = malloc((size_t)width * 3);
  if (!f || !row || width <= 0 || height <= 0) return 1;
  if (strcmp(argv[1], "png") == 0) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, f);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (long y = 0; y < height; y++) {
      scene_row(row, width, y);
      png_write_row(png, row);
    }
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
  } else {
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = (JDIMENSION)width;
    c.image_height = (JDIMENSION)height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    int scans = strncmp(argv[1], "scans=", 6) == 0 ? atoi(argv[1] + 6) : 0;
    one_disc = scans > 0;
    static jpeg_scan_info script[4] = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0},
                                       {1, {1, 0, 0, 0}, 1, 63, 0, 0}, {1, {2, 0, 0, 0}, 1, 63, 0, 0}};
    unsigned char *mem = NULL;
    unsigned long mem_size = 0;
    if (strcmp(argv[1], "progressive") == 0) jpeg_simple_progression(&c);
    if (strcmp(argv[1], "restart") == 0) c.restart_in_rows = 1;
    if (scans > 0) {
      c.scan_info = script;
      c.num_scans = 4;
      jpeg_mem_dest(&c, &mem, &mem_size);
    } else {
      jpeg_stdio_dest(&c, f);
    }
    jpeg_start_compress(&c, TRUE);
    for (long y = 0; y < height; y++) {
      JSAMPROW rows[1] = {row};
      scene_row(row, width, y);
      jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (scans > 0) {
      /* The scans' markers: the second to the third is luma's AC scan. */
      unsigned long at[4], n = 0;
      for (unsigned long i = 0; i + 1 < mem_size && n < 4; i++)
        if (mem[i] == 0xff && mem[i + 1] == 0xda) at[n++] = i;
      if (n < 3) return 1;
      fwrite(mem, 1, at[2], f);
      for (int k = 4; k < scans; k++) fwrite(mem + at[1], 1, at[2] - at[1], f);
      fwrite(mem + at[2], 1, mem_size - at[2], f);
      free(mem);
    }
  }
  free(row);
  return fclose(f) != 0;
}
