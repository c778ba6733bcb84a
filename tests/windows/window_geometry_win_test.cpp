// Window sizes in logical pixels, with a real (hidden) window.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/windows/window_geometry_win.h"

namespace tw::platform::windows {
namespace {

TEST(WindowGeometry, LogicalPixelsScaleWithTheDpi) {
  struct Case {
    int logical;
    UINT dpi;
    int physical;
  };
  const Case cases[] = {
      {900, 96, 900},    {600, 96, 600},   {900, 144, 1350}, {600, 144, 900},
      {1280, 120, 1600}, {820, 192, 1640}, {1, 144, 2},      {0, 144, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.logical << " at " << c.dpi);
    EXPECT_EQ(physical_pixels(c.logical, c.dpi), c.physical);
  }
}

TEST(WindowGeometry, TheOuterSizeIsTheScaledClientAreaAndTheFrameOfThatDpi) {
  for (UINT dpi : {96u, 120u, 144u, 192u}) {
    SCOPED_TRACE(dpi);
    // Adjusting an empty rectangle leaves just the frame: left and top turn negative, so right -
    // left is the total frame width. At 120 dpi, the outer width less that frame must be 1125 for
    // 900 logical pixels.
    RECT frame{0, 0, 0, 0};
    ASSERT_TRUE(AdjustWindowRectExForDpi(&frame, top_level_style, FALSE, top_level_ex_style, dpi));
    const SIZE outer = outer_size_for_client(900, 600, dpi);
    EXPECT_EQ(outer.cx - (frame.right - frame.left), physical_pixels(900, dpi));
    EXPECT_EQ(outer.cy - (frame.bottom - frame.top), physical_pixels(600, dpi));
  }
}

// Windows sends WM_GETMINMAXINFO while CreateWindowExW is still running, before the fixture has
// stored its handle or dpi. The procedure therefore works from the hwnd it is given and not from
// the fixture.
LRESULT CALLBACK test_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_GETMINMAXINFO) {
    apply_client_minimum(hwnd, 900, 600, *reinterpret_cast<MINMAXINFO*>(lparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Gives each test its own top-level window with the program's styles and a minimum client area of
// 900 x 600 logical pixels. The class stays registered between tests; a repeated registration
// fails without harm, as the existing class is then used.
class TopLevelWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = test_window_proc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"TideWiseGeometryTest";
    RegisterClassExW(&type);
    window_ = CreateWindowExW(top_level_ex_style, L"TideWiseGeometryTest", L"Tide-Wise", top_level_style, 0, 0, 300,
                              200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr) << "no window (is wine's graphics driver set?)";
    // Expected sizes are worked out from the dpi of this very window, so the tests hold at
    // whatever scale the display has.
    dpi_ = GetDpiForWindow(window_);
    ASSERT_GT(dpi_, 0u);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no window.
    if (window_) DestroyWindow(window_);
  }
  // The size is in physical pixels, so tests compare it with physical_pixels() and not with the
  // logical numbers.
  SIZE client_size() const {
    RECT client{};
    GetClientRect(window_, &client);
    return SIZE{client.right - client.left, client.bottom - client.top};
  }

  HWND window_ = nullptr;
  UINT dpi_ = 0;
};

RECT primary_work_area() {
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless cbSize is set first.
  monitor.cbSize = sizeof monitor;
  // The primary monitor has its origin at 0,0. Its work area leaves out the taskbar, so its left
  // and top need not be 0.
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  return monitor.rcWork;
}

TEST_F(TopLevelWindow, IsPlacedWithItsClientSizeCentredOnThePrimaryWorkArea) {
  // Above the minimum, and small enough for wine's 1024 x 768 screen without a display.
  const SIZE wanted = outer_size_for_client(960, 640, dpi_);
  // A window larger than the work area is held at an edge and not centred, so the margins compared
  // below would differ.
  const RECT area = primary_work_area();
  if (wanted.cx > area.right - area.left || wanted.cy > area.bottom - area.top)
    GTEST_SKIP() << "the screen is too small for this size at " << dpi_ << " dpi";
  place_window(window_, 960, 640, true);
  const SIZE client = client_size();
  EXPECT_EQ(client.cx, physical_pixels(960, dpi_));
  EXPECT_EQ(client.cy, physical_pixels(640, dpi_));
  const RECT work = primary_work_area();
  RECT outer{};
  GetWindowRect(window_, &outer);
  // The left and right margins may differ by one pixel, since an odd remainder cannot be halved:
  // 65 spare pixels split into 32 and 33.
  EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
}

TEST_F(TopLevelWindow, ALargerWindowKeepsItsTitleBarOnScreen) {
  place_window(window_, 1280, 820, true);
  const RECT work = primary_work_area();
  RECT outer{};
  GetWindowRect(window_, &outer);
  const LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  // Centred where it fits, held at the work area's top or left edge where it does not.
  EXPECT_EQ(outer.left, std::max(work.left, work.left + (work.right - work.left - width) / 2));
  // With a work area 768 high and a window 860 high, the centred offset would be -46, which puts
  // the title bar above the screen. The maximum then picks work.top.
  EXPECT_EQ(outer.top, std::max(work.top, work.top + (work.bottom - work.top - height) / 2));
}

TEST_F(TopLevelWindow, ResizingBelowTheMinimumStopsAtIt) {
  // 200 x 150 is an outer size far below the minimum. The system asks the window procedure for the
  // limits during the resize and enlarges the window to them.
  SetWindowPos(window_, nullptr, 0, 0, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  SIZE client = client_size();
  EXPECT_EQ(client.cx, physical_pixels(900, dpi_));
  EXPECT_EQ(client.cy, physical_pixels(600, dpi_));
  // The minimum also wins over place_window: 640 x 400 is below 900 x 600 in both directions.
  place_window(window_, 640, 400, false);
  client = client_size();
  EXPECT_EQ(client.cx, physical_pixels(900, dpi_));
  EXPECT_EQ(client.cy, physical_pixels(600, dpi_));
}

TEST_F(TopLevelWindow, OnADisplayScaledTo150PercentTheMinimumClientAreaIs1350By900) {
  // The literal sizes below hold only at 144 dpi: 900 * 144 / 96 = 1350 and 600 * 144 / 96 = 900.
  // They check the scaling without relying on physical_pixels().
  if (dpi_ != 144) GTEST_SKIP() << "the display scale here is " << dpi_ * 100 / 96 << " %";
  SetWindowPos(window_, nullptr, 0, 0, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  const SIZE client = client_size();
  EXPECT_EQ(client.cx, 1350);
  EXPECT_EQ(client.cy, 900);
}

TEST_F(TopLevelWindow, AsksForAtLeastTheMinimumClientArea) {
  MINMAXINFO info{};
  // The window belongs to this thread, so SendMessageW calls the procedure directly and info is
  // filled in when it returns. It starts zeroed, so the sizes checked can only come from the
  // answer.
  SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  const SIZE minimum = outer_size_for_client(900, 600, dpi_);
  EXPECT_EQ(info.ptMinTrackSize.x, minimum.cx);
  EXPECT_EQ(info.ptMinTrackSize.y, minimum.cy);

  // A window of exactly that outer size has exactly the minimum client area.
  SetWindowPos(window_, nullptr, 0, 0, minimum.cx, minimum.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  const SIZE client = client_size();
  EXPECT_EQ(client.cx, physical_pixels(900, dpi_));
  EXPECT_EQ(client.cy, physical_pixels(600, dpi_));
}

}  // namespace
}  // namespace tw::platform::windows
