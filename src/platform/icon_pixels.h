// Turning the pixels of a Windows icon into the RGBA image the window system
// takes as its default window icon. Pure functions: the Windows back end reads
// the bitmaps, these decide what the pixels become.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/desktop.h"

namespace tw::platform {

// Square size in pixels at which to load the program's icon, from the system's
// large-icon metric: a metric below 1 (unset or unreadable) gives 32.
[[nodiscard]] int large_icon_size(int system_metric);

// Builds the RGBA image of an icon from its colour bitmap, read as 32-bit
// pixels in blue, green, red, alpha order (rows top down), and its mask (one
// value per pixel, zero where the mask bit is 0).
//
// When every alpha byte of the colour bitmap is 0 the icon carries no alpha:
// each pixel then becomes opaque (255) where its mask value is 0 and fully
// transparent (0) elsewhere. Otherwise the icon's own alpha is kept and the
// mask is not looked at (it may be empty). Blue and red are swapped in every
// pixel.
//
// Yields nothing when the sizes do not fit: width or height below 1, a colour
// buffer that is not width × height × 4 bytes, or, when the mask is needed, a
// mask that is not width × height values.
[[nodiscard]] std::optional<RgbaImage> rgba_from_icon_pixels(int width, int height, std::span<const std::uint8_t> bgra,
                                                             std::span<const std::uint8_t> mask);

// The reverse direction, for giving an RGBA image to the system as an icon:
// the same pixels in blue, green, red, alpha order. Empty when the image's
// pixel buffer does not match its width and height.
[[nodiscard]] std::vector<std::uint8_t> bgra_from_rgba(const RgbaImage& image);

}  // namespace tw::platform
