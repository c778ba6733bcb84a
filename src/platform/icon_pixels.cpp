/*
 * Converts pixel buffers between BGRA and RGBA by exchanging bytes 0 and 2 of each four-byte pixel
 * in a copy. Both directions first get an overflow-checked pixel count and reject a buffer of any
 * other size, which keeps their loops within bounds.
 */
#include "platform/icon_pixels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tw::platform {
namespace {

constexpr int fallback_icon_size = 32;
constexpr std::size_t bytes_per_pixel = 4;
constexpr std::uint8_t opaque = 255;
constexpr std::uint8_t transparent = 0;

// Pixel count of a width × height image, or nothing when either is below 1 or
// the byte count would not fit in memory sizes.
std::optional<std::size_t> pixel_count(int width, int height) {
  if (width < 1 || height < 1) return std::nullopt;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Dividing keeps the test itself from overflowing, and h is at least 1 here. With a 32-bit
  // size_t, 32768 × 32768 is refused: 1073741823 / 32768 gives 32767, below w.
  if (w > SIZE_MAX / bytes_per_pixel / h) return std::nullopt;
  return w * h;
}

}  // namespace

int large_icon_size(int system_metric) { return system_metric < 1 ? fallback_icon_size : system_metric; }

std::optional<RgbaImage> rgba_from_icon_pixels(int width, int height, std::span<const std::uint8_t> bgra,
                                               std::span<const std::uint8_t> mask) {
  const auto count = pixel_count(width, height);
  if (!count || bgra.size() != *count * bytes_per_pixel) return std::nullopt;

  // The scan runs before the mask check because its result decides whether a mask is needed. A
  // single non-zero alpha byte settles it for the whole icon, so other pixels with alpha 0 stay
  // transparent.
  bool has_alpha = false;
  for (std::size_t i = 3; i < bgra.size(); i += bytes_per_pixel)
    if (bgra[i] != 0) {
      has_alpha = true;
      break;
    }
  if (!has_alpha && mask.size() != *count) return std::nullopt;

  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(bgra.begin(), bgra.end());
  for (std::size_t p = 0; p < *count; ++p) {
    std::uint8_t* px = image.pixels.data() + p * bytes_per_pixel;
    std::swap(px[0], px[2]);
    if (!has_alpha) px[3] = mask[p] == 0 ? opaque : transparent;
  }
  return image;
}

std::vector<std::uint8_t> bgra_from_rgba(const RgbaImage& image) {
  const auto count = pixel_count(image.width, image.height);
  if (!count || image.pixels.size() != *count * bytes_per_pixel) return {};
  std::vector<std::uint8_t> out(image.pixels);
  for (std::size_t i = 0; i < out.size(); i += bytes_per_pixel) std::swap(out[i], out[i + 2]);
  return out;
}

}  // namespace tw::platform
