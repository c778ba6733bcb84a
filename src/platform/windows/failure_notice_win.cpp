#include "platform/windows/failure_notice_win.h"

#include <windows.h>

#include "platform/windows/text_win.h"

namespace tw::platform {
namespace windows {

FailureBox failure_box(const FailureNotice& notice) {
  FailureBox box;
  // Text that is not UTF-8 still gives a message: the replacement below.
  box.caption = wide_from_utf8(notice.title).value_or(L"Tide-Wise");
  box.text = wide_from_utf8(notice.heading + "\n\n" + notice.text).value_or(L"Tide-Wise could not start.");
  box.style = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST;
  return box;
}

bool interactive_session() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace windows

void show_failure_notice(const FailureNotice& notice) {
  if (!windows::interactive_session()) return;
  const windows::FailureBox box = windows::failure_box(notice);
  // Returns when the person has closed it.
  (void)MessageBoxW(nullptr, box.text.c_str(), box.caption.c_str(), box.style);
}

}  // namespace tw::platform
