// The program's icon group, loaded and converted as the window code does it,
// against the pixels stored in icons/icon.ico.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/icon_pixels.h"
#include "platform/windows/icon_win.h"

namespace tw::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads n bytes, lowest first, as one number by starting at the highest: 28 00 00 00 (hex) gives
// 40. n may be at most 4, or the upper bytes are shifted out. at() throws past the end, so a
// truncated file fails the test instead of being read out of bounds.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// The image of `size` pixels in an .ico file, as RGBA rows top down: read
// here directly from the file's bitmap (32 bits per pixel, rows bottom up,
// blue, green, red, alpha).
std::optional<Bytes> rgba_from_ico_file(const char* path, int size) {
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the buffer empty and ends here. The number at offset 2
  // is the type, where 1 means icon.
  if (file.size() < 6 || le(file, 2, 2) != 1) return std::nullopt;
  const std::uint32_t count = le(file, 4, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Directory entries of 16 bytes follow the 6-byte header, so entry 2 starts at byte 38.
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    // The width is a single byte, which cannot hold 256; the format stores that as 0.
    const int width = file.at(entry) == 0 ? 256 : file.at(entry);
    if (width != size) continue;
    const std::size_t offset = le(file, entry + 12, 4);
    // Only an image that starts with a 40-byte BITMAPINFOHEADER is read; one stored as PNG ends
    // the search with nullopt. Later entries of the same width are not tried.
    if (le(file, offset, 4) != 40 || le(file, offset + 14, 2) != 32) return std::nullopt;  // a 32-bit bitmap
    const std::size_t row = static_cast<std::size_t>(size) * 4;
    Bytes rgba(row * static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) {
      // Turns the rows over: for size 16 a row has 64 bytes, and the top row (y = 0) is file row
      // 15, at offset + 40 + 960.
      const std::size_t src = offset + 40 + row * static_cast<std::size_t>(size - 1 - y);
      for (std::size_t x = 0; x < row; x += 4) {
        std::uint8_t* out = rgba.data() + row * static_cast<std::size_t>(y) + x;
        out[0] = file.at(src + x + 2);
        out[1] = file.at(src + x + 1);
        out[2] = file.at(src + x);
        out[3] = file.at(src + x + 3);
      }
    }
    return rgba;
  }
  return std::nullopt;
}

TEST(DefaultIcon, LoadsAtTheLargeIconSizeWithTheFilePixels) {
  // The size comes from the system's settings, so this test needs icon.ico to hold a 32-bit image
  // of whatever size this machine uses.
  const int size = GetSystemMetrics(SM_CXICON);
  ASSERT_GE(size, 1);
  ASSERT_EQ(GetSystemMetrics(SM_CYICON), size);
  auto image = load_default_icon();
  ASSERT_TRUE(image) << "icon group 32512 did not load";
  EXPECT_EQ(image->width, size);
  EXPECT_EQ(image->height, size);

  auto expected = rgba_from_ico_file(TW_TEST_ICON_FILE, size);
  ASSERT_TRUE(expected) << "icon.ico has no 32-bit bitmap of " << size << " pixels";
  // The direct comparison holds only if the stored image has alpha. Without any, the conversion
  // would take alpha from the mask, which rgba_from_ico_file does not read.
  bool file_has_alpha = false;
  for (std::size_t i = 3; i < expected->size(); i += 4) file_has_alpha = file_has_alpha || (*expected)[i] != 0;
  ASSERT_TRUE(file_has_alpha);
  EXPECT_TRUE(image->pixels == *expected) << "pixels differ from the file's " << size << " x " << size << " image";
}

TEST(DefaultIcon, EverySizeOfTheGroupLoadsExactly) {
  for (int size : {16, 24, 32, 48, 64, 128}) {
    SCOPED_TRACE(size);
    // A null module name means the running executable, so the icon group has to be linked into the
    // test program itself.
    IconHandle icon = load_icon_group(GetModuleHandleW(nullptr), program_icon_group, size, size);
    ASSERT_TRUE(icon);
    auto image = rgba_from_icon(icon.get());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, size);
    auto expected = rgba_from_ico_file(TW_TEST_ICON_FILE, size);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(image->pixels == *expected);
  }
}

TEST(DefaultIcon, AMissingGroupGivesNoIcon) {
  IconHandle icon = load_icon_group(GetModuleHandleW(nullptr), 4242, 32, 32);
  EXPECT_FALSE(icon);
  // The empty handle yields a null icon, which the conversion must answer with no image.
  EXPECT_FALSE(rgba_from_icon(icon.get()));
  EXPECT_FALSE(rgba_from_icon(nullptr));
}

// A 4 × 2 icon made from a colour bitmap without any alpha and a mask.
IconHandle icon_without_alpha(const Bytes& bgra, const Bytes& mask_rows) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 4;
  // A negative height makes the rows run top down, so the first 16 bytes of bgra are the upper
  // row, matching the row order of the mask.
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  BitmapHandle color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || !bits) return nullptr;
  // The bitmap has room for 4 × 2 × 4 = 32 bytes; bgra must not be longer.
  std::memcpy(bits, bgra.data(), bgra.size());
  BitmapHandle mask(CreateBitmap(4, 2, 1, 1, mask_rows.data()));
  ICONINFO icon{TRUE, 0, 0, mask.get(), color.get()};
  // CreateIconIndirect copies both bitmaps, so the icon does not depend on the local handles once
  // this returns.
  return IconHandle(CreateIconIndirect(&icon));
}

TEST(IconConversion, AnIconWithoutAlphaTakesItFromTheMask) {
  Bytes bgra;
  // Blue rises by 16 from pixel to pixel (0 to 112), so a swapped or shifted pixel shows up in the
  // comparison.
  for (std::uint8_t p = 0; p < 8; ++p) bgra.insert(bgra.end(), {static_cast<std::uint8_t>(p * 16), 0x40, 0xC0, 0});
  // Monochrome rows are padded to 16 bits. Row 0: pixels 1 and 3 set; row 1: pixel 0 set.
  const Bytes mask_rows = {0b0101'0000, 0, 0b1000'0000, 0};
  IconHandle icon = icon_without_alpha(bgra, mask_rows);
  ASSERT_TRUE(icon);
  auto image = rgba_from_icon(icon.get());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.size(), 32u);
  // A set mask bit means transparent: 0101 in row 0 gives 255, 0, 255, 0, and 1000 in row 1 gives
  // 0, 255, 255, 255.
  const std::uint8_t expected_alpha[8] = {255, 0, 255, 0, 0, 255, 255, 255};
  for (std::size_t p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(image->pixels[p * 4 + 0], 0xC0);
    EXPECT_EQ(image->pixels[p * 4 + 1], 0x40);
    EXPECT_EQ(image->pixels[p * 4 + 2], p * 16);
    EXPECT_EQ(image->pixels[p * 4 + 3], expected_alpha[p]);
  }
}

TEST(IconConversion, AMonochromeIconHasNoColourBitmapAndGivesNoImage) {
  // Monochrome icons keep AND and XOR masks in one bitmap of twice the height.
  const Bytes masks(2 * 4 * 2, 0);
  // 4 × 4 here therefore describes an icon of 4 × 2.
  BitmapHandle mask(CreateBitmap(4, 4, 1, 1, masks.data()));
  ICONINFO info{TRUE, 0, 0, mask.get(), nullptr};
  IconHandle icon(CreateIconIndirect(&info));
  ASSERT_TRUE(icon);
  EXPECT_FALSE(rgba_from_icon(icon.get()));
}

TEST(IconConversion, RgbaPixelsMakeAnIconThatReadsBackTheSame) {
  RgbaImage image{3, 2, {}};
  // Red differs in each pixel and never equals the blue 0x99, so a lost channel swap or a wrong
  // row order is noticed. The alphas run from 255 down to 250, none zero, so they must come back
  // from the pixels and not from a mask.
  for (std::uint8_t i = 0; i < 6; ++i)
    image.pixels.insert(image.pixels.end(),
                        {static_cast<std::uint8_t>(10 * i), 0x11, 0x99, static_cast<std::uint8_t>(255 - i)});
  IconHandle icon = icon_from_rgba(image);
  ASSERT_TRUE(icon);
  auto back = rgba_from_icon(icon.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->pixels, image.pixels);
}

TEST(IconConversion, AMalformedImageMakesNoIcon) {
  EXPECT_FALSE(icon_from_rgba(RgbaImage{}));
  // 2 × 2 pixels need 16 bytes; 15 is one short.
  EXPECT_FALSE(icon_from_rgba(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}));
}

}  // namespace
}  // namespace tw::platform::windows
