// The start-up failure's message box: what it says, as the program would show it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "app/startup_failure.h"
#include "platform/windows/failure_notice_win.h"

namespace tw::platform::windows {
namespace {

TEST(FailureNoticeWin, AMissingRuntimeSaysWhereToGetTheEvergreenInstaller) {
  // This message together with ErrorKind::not_found gives the specific opening sentence; the next
  // test shows the general one for another kind.
  const auto box = failure_box(app::startup_failure_notice(
      "Failed to setup app: the Microsoft Edge WebView2 runtime is not installed", ErrorKind::not_found));
  EXPECT_EQ(box.caption, L"Tide-Wise");
  EXPECT_TRUE(
      box.text.starts_with(L"Tide-Wise cannot start: the Microsoft Edge WebView2 Runtime is not installed."
                           L"\n\n"));
  EXPECT_NE(box.text.find(L"Evergreen installer"), std::wstring::npos);
  EXPECT_NE(box.text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
  // The original error stays word for word at the very end, so a user can pass it on whatever the
  // text above it says.
  EXPECT_TRUE(
      box.text.ends_with(L"Details: Failed to setup app: the Microsoft Edge WebView2 runtime is not installed"));
  // The style is compared as a whole, so a flag added or dropped in failure_box has to be changed
  // here too.
  EXPECT_EQ(box.style, static_cast<unsigned>(MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST));
}

TEST(FailureNoticeWin, OtherFailuresAndTextThatIsNotUtf8) {
  const auto box = failure_box(app::startup_failure_notice("error while running Tide-Wise: é", ErrorKind::platform));
  EXPECT_TRUE(box.text.starts_with(L"Tide-Wise could not start.\n\n"));
  // One wide character must come out of the two UTF-8 bytes of "é"; widening byte by byte would
  // give two and fail here.
  EXPECT_TRUE(box.text.ends_with(L"Details: error while running Tide-Wise: \u00e9"));
  EXPECT_EQ(box.text.find(L"Evergreen"), std::wstring::npos);
  // A message that is not UTF-8 still gives a box with words in it.
  FailureNotice broken{"Tide-Wise", "x", std::string("\xff\xfe", 2)};
  // The bytes 0xff and 0xfe never occur in UTF-8. The readable "x" is missing from the result as
  // well: one field that cannot be converted replaces the whole text with the fixed sentence.
  EXPECT_EQ(failure_box(broken).text, L"Tide-Wise could not start.");
}

}  // namespace
}  // namespace tw::platform::windows
