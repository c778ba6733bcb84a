// One instance per user session on Windows: the named mutex says who is
// first; a later start finds the first one's window by its class, lets it
// take the foreground and asks it to raise itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/windows/single_instance_win.h"

namespace tw::platform::windows {
namespace {

constexpr wchar_t test_class[] = L"TideWiseInstanceTestWindow";
// Counted by the window procedure and read by the hand-over test. It is never reset, so the
// expected value of 1 holds only while a single test in this process raises the window once.
int raise_requests = 0;

LRESULT CALLBACK test_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The message number comes from a function call at run time, so it is compared with an if and
  // could not be a case label.
  if (message == raise_request_message()) {
    ++raise_requests;
    bring_to_front(window);
    return raise_acknowledged;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window() {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = test_window_proc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = test_class;
  // The class name registered here is the one the test passes to claim_instance, which is how a
  // later claim finds this window.
  RegisterClassExW(&type);
  return CreateWindowExW(0, test_class, L"Tide-Wise", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

TEST(SingleInstanceWin, TheMutexIsPerUserAndSession) {
  auto name = instance_mutex_name("com.tidewise.app");
  ASSERT_TRUE(name) << name.error().message;
  // rfind from position 0 returning 0 means "starts with". Only the prefix is compared because the
  // rest of the user's SID differs between accounts.
  EXPECT_EQ(name->rfind(L"Local\\com.tidewise.app.instance.S-1-", 0), 0u);
}

TEST(SingleInstanceWin, ALaterStartRaisesTheFirstWindowAndHandsOver) {
  HWND window = make_window();
  ASSERT_NE(window, nullptr);
  ShowWindow(window, SW_SHOWMINIMIZED);
  ASSERT_TRUE(IsIconic(window));

  // The process id keeps runs of this test going on at the same time from claiming the same name.
  const std::string identifier = "com.tidewise.test.raise." + std::to_string(GetCurrentProcessId());
  auto first = claim_instance(identifier, test_class, 2000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, InstanceRole::first);

  // The same process claims twice, so the second claim plays the later start. The test pumps no
  // messages, yet the request must have been counted by the time this call returns.
  auto later = claim_instance(identifier, test_class, 2000);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(*later, InstanceRole::handed_over);
  EXPECT_EQ(raise_requests, 1);
  EXPECT_FALSE(IsIconic(window)) << "restored from minimised";
  DestroyWindow(window);
}

TEST(SingleInstanceWin, AFirstWithoutAWindowIsBusyAfterTheWait) {
  const std::string identifier = "com.tidewise.test.busy." + std::to_string(GetCurrentProcessId());
  auto first = claim_instance(identifier, L"TideWiseNoSuchWindow", 300);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, InstanceRole::first);
  // The name is already taken and no window has this class, so there is nothing to raise: the
  // claim ends in the error busy, not in a role.
  auto later = claim_instance(identifier, L"TideWiseNoSuchWindow", 300);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::busy);
}

}  // namespace
}  // namespace tw::platform::windows
