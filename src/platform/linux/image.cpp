/*
 * Decodes PNG bytes into a tightly packed RGBA image with GdkPixbuf. The bytes are read through an
 * in-memory stream, an image without alpha gains an opaque alpha channel, and each row is copied
 * without its stride padding. Input that does not decode yields nullopt.
 */
#include "platform/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kasmo {

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (!pixbuf) return std::nullopt;
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    // FALSE means no colour is made transparent: every added alpha byte is opaque.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The stride may be wider than the pixels: for width 3, each row copies 12 bytes, and any
    // padding after them is skipped.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + std::size_t{image.width} * 4);
  }
  g_object_unref(pixbuf);
  return image;
}

}  // namespace kasmo
