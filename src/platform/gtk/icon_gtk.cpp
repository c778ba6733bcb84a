// The program icon on Linux: a PNG compiled into the program, decoded with
// GdkPixbuf into RGBA pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/desktop.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/icon_gtk.h"

extern const std::span<const std::uint8_t> tw_program_icon_png;

namespace tw::platform {

std::optional<RgbaImage> load_default_icon() {
  gtk::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader.get(), tw_program_icon_png.data(), tw_program_icon_png.size(), nullptr);
  // Close comes before "&& ok" so that it runs even after a failed write: GdkPixbuf wants a loader
  // closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;  // owned by the loader
  // A PNG without an alpha channel decodes to 3 channels and gives no icon, since the copy below
  // counts on 4 bytes a pixel.
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4)
    return std::nullopt;
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Source rows may be padded up to the stride; the copy is packed. At width 32 a row is 128 bytes
  // and row 2 starts at 256. pixbuf_from refuses any size but width * height * 4.
  const auto row = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.pixels.data() + row * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
  return image;
}

void gtk::set_default_window_icon(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return;
  gtk::GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
  gtk::GObjectPtr<GdkPixbuf> icon(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
  if (icon) gtk_window_set_default_icon(icon.get());
}

}  // namespace tw::platform
