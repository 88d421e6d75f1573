#include "picture/png_writer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <climits>
#include <string>

namespace litgrid {
namespace {

constexpr char kWriteFailed[] = "the PNG could not be written";

struct Writer {
  PngWrite write;
  void* context;
};

gboolean toWriter(const gchar* data, gsize count, GError** error, gpointer out) {
  const Writer* w = static_cast<const Writer*>(out);
  if (w->write(w->context, data, count)) return TRUE;
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, kWriteFailed);
  return FALSE;
}

bool toAtomicFile(void* out, const char* data, std::size_t count) {
  return static_cast<AtomicFile*>(out)->write(data, count);
}

}  // namespace

Status writePng(PngWrite write, void* context, int width, int height, const std::uint8_t* rgb,
                std::size_t stride) {
  if (width < 1 || height < 1 || stride < static_cast<std::size_t>(width) * 3 || stride > INT_MAX) {
    return Status::failure("cannot write a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels with rows " + std::to_string(stride) + " bytes apart");
  }
  // The pixbuf borrows the caller's rows; nothing is copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               static_cast<int>(stride), nullptr, nullptr);
  if (pixbuf == nullptr) return Status::failure("out of memory");
  GError* err = nullptr;
  Writer writer{write, context};
  const gboolean ok = gdk_pixbuf_save_to_callback(pixbuf, toWriter, &writer, "png", &err, nullptr);
  g_object_unref(pixbuf);
  std::string why;
  if (!ok) why = err != nullptr ? err->message : "cannot encode PNG";
  g_clear_error(&err);
  return ok ? Status() : Status::failure(why);
}

Status writePng(AtomicFile& out, int width, int height, const std::uint8_t* rgb, std::size_t stride) {
  Status s = writePng(toAtomicFile, &out, width, height, rgb, stride);
  // A refused write says why in the shared writer's own words.
  if (!s && !out.error().empty()) return Status::failure(out.error());
  return s;
}

}  // namespace litgrid
