// test_jpeg.h - JPEG files for the picture tests, written by libjpeg.
#ifndef LITGRID_PICTURE_TESTS_TEST_JPEG_H
#define LITGRID_PICTURE_TESTS_TEST_JPEG_H

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace jpegtest {

// A picture of width x height pixels of `components` samples (1 grey, 3
// RGB, 4 CMYK), pixel(x, y, p) giving those of (x, y), written with
// libjpeg's defaults as configure(c) then changes them.
template <typename Pixel, typename Configure>
std::string writeJpeg(int width, int height, int components, Pixel pixel, Configure configure) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  configure(c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixel(x, y, &row[static_cast<std::size_t>(x) * components]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return jpeg;
}

}  // namespace jpegtest

#endif
