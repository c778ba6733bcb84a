// Handing web and mail addresses to the user's browser or mail client.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "platform/desktop.h"
#include "platform/windows/com_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform {

void open_externally(std::string_view url) {
  // The address is the "file" that the shell opens: it picks the handler
  // registered for the scheme and gives it the address as one argument. No
  // command line is put together here.
  const auto wide = windows::wide_from_utf8(url);
  if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return;
  const windows::ComApartment com(windows::shell_apartment);
  // The outcome is not reported: a handler that cannot be started changes
  // nothing for the caller.
  (void)ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace tw::platform
