// The icon pixel conversion is portable: these tests run on every platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/icon_pixels.h"

namespace tw::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LargeIconSize, MetricBelowOneFallsBackTo32) {
  struct Case {
    int metric;
    int size;
  };
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus sign is applied. 1 is the lowest metric that is kept.
  const Case cases[] = {{0, 32}, {-1, 32}, {-2147483647 - 1, 32}, {1, 1}, {16, 16}, {32, 32}, {48, 48}, {256, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    EXPECT_EQ(large_icon_size(c.metric), c.size);
  }
}

TEST(IconPixels, OwnAlphaIsKeptAndBlueAndRedAreSwapped) {
  // 2 × 1: one half-transparent pixel is enough for the icon to carry alpha,
  // so a fully transparent neighbour stays transparent whatever the mask says.
  const Bytes bgra = {0x10, 0x20, 0x30, 0x80, /**/ 0x01, 0x02, 0x03, 0x00};
  // This mask contradicts the alpha bytes on purpose: if it were used, the first pixel would
  // become transparent and the second opaque, instead of the 0x80 and 0x00 expected below.
  const Bytes mask = {1, 0};
  auto image = rgba_from_icon_pixels(2, 1, bgra, mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->pixels, (Bytes{0x30, 0x20, 0x10, 0x80, /**/ 0x03, 0x02, 0x01, 0x00}));
}

TEST(IconPixels, OwnAlphaNeedsNoMask) {
  const Bytes bgra = {0xAA, 0xBB, 0xCC, 0xFF};
  // An empty mask is accepted only because the pixel has alpha of its own; the table of bad sizes
  // below refuses the same mask for a pixel without any.
  auto image = rgba_from_icon_pixels(1, 1, bgra, {});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{0xCC, 0xBB, 0xAA, 0xFF}));
}

TEST(IconPixels, NoAlphaAtAllTakesAlphaFromTheMask) {
  // 2 × 2, rows top down; mask 0 means opaque, anything else transparent.
  const Bytes bgra = {
      0x11, 0x12, 0x13, 0, /**/ 0x21, 0x22, 0x23, 0,  //
      0x31, 0x32, 0x33, 0, /**/ 0x41, 0x42, 0x43, 0,  //
  };
  // 0xFF stands beside 1 to show that any non-zero value means transparent. The four alphas become
  // 255, 0, 0, 255.
  const Bytes mask = {0, 1, 0xFF, 0};
  auto image = rgba_from_icon_pixels(2, 2, bgra, mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{
                               0x13,
                               0x12,
                               0x11,
                               255,
                               /**/ 0x23,
                               0x22,
                               0x21,
                               0,  //
                               0x33,
                               0x32,
                               0x31,
                               0,
                               /**/ 0x43,
                               0x42,
                               0x41,
                               255,
                           }));
}

// The search for alpha has to reach the last pixel before the mask may be used. Here the only
// non-zero alpha is 1, the smallest possible; stopping early would take the all-zero mask and turn
// every alpha into 255 instead of 0, 0, 1.
TEST(IconPixels, AlphaInTheLastPixelOnlyStillCounts) {
  const Bytes bgra = {1, 2, 3, 0, /**/ 4, 5, 6, 0, /**/ 7, 8, 9, 1};
  const Bytes mask = {0, 0, 0};
  auto image = rgba_from_icon_pixels(3, 1, bgra, mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{3, 2, 1, 0, /**/ 6, 5, 4, 0, /**/ 9, 8, 7, 1}));
}

TEST(IconPixels, SizesThatDoNotFitYieldNothing) {
  struct Case {
    const char* what;
    int width, height;
    Bytes bgra, mask;
  };
  const Bytes one_pixel_no_alpha = {1, 2, 3, 0};
  // Both buffers must have exactly the length the size asks for: width × height × 4 bytes of
  // colour, and width × height of mask when no pixel has alpha. The overflow row is chosen to fool
  // 32-bit arithmetic: 0x7fffffff squared wraps to 1 and four times that to 4, just the lengths of
  // the mask and colour buffer given.
  const Case cases[] = {
      {"zero width", 0, 1, {}, {}},
      {"negative height", 1, -1, one_pixel_no_alpha, {0}},
      {"colour buffer too short", 2, 1, one_pixel_no_alpha, {0, 0}},
      {"colour buffer too long", 1, 1, Bytes{1, 2, 3, 0, 4}, {0}},
      {"mask missing where it is needed", 1, 1, one_pixel_no_alpha, {}},
      {"mask too long", 1, 1, one_pixel_no_alpha, {0, 0}},
      {"size overflows", 0x7fffffff, 0x7fffffff, one_pixel_no_alpha, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rgba_from_icon_pixels(c.width, c.height, c.bgra, c.mask), std::nullopt);
  }
}

TEST(IconPixels, BgraFromRgbaSwapsBackAndChecksTheSize) {
  RgbaImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Only the first and third byte of each pixel change places; the alphas 4 and 8 stay where they
  // are.
  EXPECT_EQ(bgra_from_rgba(image), (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
  // Seven bytes are left where 2 × 1 pixels need eight. In this direction failure is an empty
  // buffer, not nullopt.
  image.pixels.pop_back();
  EXPECT_TRUE(bgra_from_rgba(image).empty());
  EXPECT_TRUE(bgra_from_rgba(RgbaImage{}).empty());
}

}  // namespace
}  // namespace tw::platform
