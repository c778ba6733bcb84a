#include "platform/windows/icon_win.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/icon_pixels.h"

namespace tw::platform {
namespace windows {
namespace {

constexpr std::size_t bytes_per_pixel = 4;

BITMAPINFO top_down_32bpp(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The bitmap's pixels as 32-bit blue, green, red, alpha values, rows top
// down; empty when it cannot be read at that size. A monochrome bitmap comes
// out black (0) for its 0 bits and white for its 1 bits.
std::vector<std::uint8_t> read_32bpp(HDC dc, HBITMAP bitmap, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                   bytes_per_pixel);
  BITMAPINFO info = top_down_32bpp(width, height);
  const int rows = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  if (rows != height) return {};
  return pixels;
}

}  // namespace

IconHandle load_icon_group(HMODULE module, int resource_id, int width, int height) {
  // Not LR_SHARED: the handle is ours to destroy.
  return IconHandle(static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(resource_id), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
}

std::optional<RgbaImage> rgba_from_icon(HICON icon) {
  if (!icon) return std::nullopt;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return std::nullopt;
  // GetIconInfo hands over copies of both bitmaps; they are ours to delete.
  BitmapHandle color(info.hbmColor);
  BitmapHandle mask(info.hbmMask);
  if (!color) return std::nullopt;  // a monochrome icon: no colour bitmap

  BITMAP size{};
  if (GetObjectW(color.get(), sizeof size, &size) != sizeof size) return std::nullopt;
  const int width = size.bmWidth;
  const int height = size.bmHeight < 0 ? -size.bmHeight : size.bmHeight;
  if (width < 1 || height < 1) return std::nullopt;

  MemoryDc dc(CreateCompatibleDC(nullptr));
  if (!dc) return std::nullopt;
  const std::vector<std::uint8_t> bgra = read_32bpp(dc.get(), color.get(), width, height);
  if (bgra.empty()) return std::nullopt;

  // One value per pixel: 0 where the mask bit is 0. Left empty when the mask
  // cannot be read; the conversion then yields nothing if it needs the mask.
  std::vector<std::uint8_t> mask_values;
  if (mask) {
    const std::vector<std::uint8_t> mask_pixels = read_32bpp(dc.get(), mask.get(), width, height);
    if (!mask_pixels.empty()) {
      mask_values.resize(mask_pixels.size() / bytes_per_pixel);
      for (std::size_t p = 0; p < mask_values.size(); ++p) {
        const std::uint8_t* px = mask_pixels.data() + p * bytes_per_pixel;
        mask_values[p] = static_cast<std::uint8_t>(px[0] | px[1] | px[2]);
      }
    }
  }
  return rgba_from_icon_pixels(width, height, bgra, mask_values);
}

IconHandle icon_from_rgba(const RgbaImage& image) {
  const std::vector<std::uint8_t> bgra = bgra_from_rgba(image);
  if (bgra.empty()) return nullptr;

  BITMAPINFO info = top_down_32bpp(image.width, image.height);
  void* bits = nullptr;
  BitmapHandle color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || !bits) return nullptr;
  std::memcpy(bits, bgra.data(), bgra.size());

  // An all-zero mask: the colour bitmap's alpha alone decides transparency.
  // Rows of a monochrome bitmap are padded to 16 bits.
  const std::size_t mask_row = (static_cast<std::size_t>(image.width) + 15) / 16 * 2;
  const std::vector<std::uint8_t> mask_bits(mask_row * static_cast<std::size_t>(image.height), 0);
  BitmapHandle mask(CreateBitmap(image.width, image.height, 1, 1, mask_bits.data()));
  if (!mask) return nullptr;

  ICONINFO icon{};
  icon.fIcon = TRUE;
  icon.hbmColor = color.get();
  icon.hbmMask = mask.get();
  return IconHandle(CreateIconIndirect(&icon));  // copies both bitmaps
}

}  // namespace windows

std::optional<RgbaImage> load_default_icon() {
  const int width = large_icon_size(GetSystemMetrics(SM_CXICON));
  const int height = large_icon_size(GetSystemMetrics(SM_CYICON));
  const windows::IconHandle icon =
      windows::load_icon_group(GetModuleHandleW(nullptr), windows::program_icon_group, width, height);
  return windows::rgba_from_icon(icon.get());
}

}  // namespace tw::platform
