// One instance per user session on Windows: a named mutex in the session's
// namespace says who is first; a later start finds the first one's window
// by its class and asks it, with a registered message, to come to the front.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/single_instance.h"

namespace tw::platform::windows {

// The class of the program's main window (the WebView2 engine registers it).
inline constexpr wchar_t main_window_class[] = L"TideWiseWindow";

// The message a later start sends to the first one's window; the window
// answers it with bring_to_front and returns raise_acknowledged.
[[nodiscard]] UINT raise_request_message();
inline constexpr LRESULT raise_acknowledged = 0x5457;

// Restores the window if it is minimised and makes it the foreground window.
void bring_to_front(HWND window);

// "Local\<identifier>.instance.<user SID>": one name per user and session.
[[nodiscard]] Result<std::wstring> instance_mutex_name(std::string_view identifier);

// claim_single_instance with the class of the window a later start looks
// for, and how long it looks (the first may not have made its window yet).
[[nodiscard]] Result<InstanceRole> claim_instance(std::string_view identifier, const wchar_t* window_class,
                                                  DWORD hand_over_ms);

}  // namespace tw::platform::windows
