/*
 * Wraps the caller's RGB rows in a pixbuf and lets gdk-pixbuf encode them as PNG, passing each
 * encoded piece through toAtomicFile into the caller's AtomicFile. A refused write returns to the
 * encoder as a GError, and writePng turns the outcome into a Status.
 */
#include "picture/png_writer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <climits>
#include <string>

namespace litgrid {
namespace {

constexpr char kWriteFailed[] = "the PNG could not be written";

// gdk-pixbuf requires a save callback that returns FALSE to set the error too.
gboolean toAtomicFile(const gchar* data, gsize count, GError** error, gpointer out) {
  if (static_cast<AtomicFile*>(out)->write(data, count)) return TRUE;
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, kWriteFailed);
  return FALSE;
}

}  // namespace

Status writePng(AtomicFile& out, int width, int height, const std::uint8_t* rgb, std::size_t stride) {
  // Width is tested first, so the cast never sees a negative value. Five pixels need a stride of
  // at least 15; the upper bound keeps the later cast to int exact.
  if (width < 1 || height < 1 || stride < static_cast<std::size_t>(width) * 3 || stride > INT_MAX) {
    return Status::failure("cannot write a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels with rows " + std::to_string(stride) + " bytes apart");
  }
  // The pixbuf borrows the caller's rows; nothing is copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               static_cast<int>(stride), nullptr, nullptr);
  if (pixbuf == nullptr) return Status::failure("out of memory");
  GError* err = nullptr;
  const gboolean ok = gdk_pixbuf_save_to_callback(pixbuf, toAtomicFile, &out, "png", &err, nullptr);
  g_object_unref(pixbuf);
  std::string why;
  if (!ok) {
    // A refused write says why in the shared writer's own words.
    why = !out.error().empty() ? out.error() : std::string(err != nullptr ? err->message : "cannot encode PNG");
  }
  // Frees the error only after its message was copied into why.
  g_clear_error(&err);
  return ok ? Status() : Status::failure(why);
}

}  // namespace litgrid
