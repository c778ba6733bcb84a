/*
 * Converts logical sizes to physical pixels, adds the window frame, and applies the resulting
 * outer size to a window or its minimum; each window's own DPI is read at the call.
 */
#include "platform/windows/window_geometry_win.h"

#include <algorithm>

namespace tw::platform::windows {

// MulDiv rounds to the nearest integer: 101 logical pixels at 120 DPI make 126.25, so 126.
int physical_pixels(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

SIZE outer_size_for_client(int width, int height, UINT dpi) {
  RECT rect{0, 0, physical_pixels(width, dpi), physical_pixels(height, dpi)};
  AdjustWindowRectExForDpi(&rect, top_level_style, FALSE, top_level_ex_style, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void apply_client_minimum(HWND window, int min_width, int min_height, MINMAXINFO& info) {
  const SIZE minimum = outer_size_for_client(min_width, min_height, GetDpiForWindow(window));
  info.ptMinTrackSize.x = minimum.cx;
  info.ptMinTrackSize.y = minimum.cy;
}

void place_window(HWND window, int width, int height, bool centered) {
  const SIZE size = outer_size_for_client(width, height, GetDpiForWindow(window));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (centered && GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    // On a work area 1920 wide starting at 0, a 2000 wide window gives -80 / 2 = -40, which the
    // maximum lifts to 0.
    const LONG x = std::max(work.left, work.left + (work.right - work.left - size.cx) / 2);
    const LONG y = std::max(work.top, work.top + (work.bottom - work.top - size.cy) / 2);
    SetWindowPos(window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  }
}

}  // namespace tw::platform::windows
