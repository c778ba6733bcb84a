// Window sizes in logical pixels on any DPI: a window's client area is given
// in logical pixels (96 to the inch) and sized in physical pixels at the DPI
// of the monitor the window is on.
#pragma once

#include <windows.h>

namespace tw::platform::windows {

// Style of the program's top-level windows.
inline constexpr DWORD top_level_style = WS_OVERLAPPEDWINDOW;
inline constexpr DWORD top_level_ex_style = 0;

// Physical pixels for `logical` pixels at `dpi` (96: one to one).
[[nodiscard]] int physical_pixels(int logical, UINT dpi);

// Outer size of a top-level window whose client area is `width` × `height`
// logical pixels, at `dpi`.
[[nodiscard]] SIZE outer_size_for_client(int width, int height, UINT dpi);

// Answers WM_GETMINMAXINFO for a client area of at least `min_width` ×
// `min_height` logical pixels, at the window's current DPI.
void apply_client_minimum(HWND window, int min_width, int min_height, MINMAXINFO& info);

// Gives the window a client area of `width` × `height` logical pixels at its
// DPI. When `centered`, moves it to the centre of the primary monitor's work
// area, keeping its top-left corner inside that area (a window larger than
// the area would otherwise have its title bar off screen).
void place_window(HWND window, int width, int height, bool centered);

}  // namespace tw::platform::windows
