#include "platform/windows/single_instance_win.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/windows/handles_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform::windows {
namespace {

constexpr DWORD default_hand_over_ms = 10'000;
constexpr UINT answer_wait_ms = 3000;
constexpr DWORD retry_wait_ms = 100;

// The SID of the user this process runs as, as text.
Result<std::wstring> user_sid_text() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail(ErrorKind::platform, "cannot open the process token: " + system_error_text(GetLastError()));
  KernelHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return fail(ErrorKind::platform, "cannot read the token's user: " + system_error_text(GetLastError()));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return fail(ErrorKind::platform, "cannot write the user's SID: " + system_error_text(GetLastError()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Finds the first instance's window and asks it to come to the front.
bool ask_to_raise(const wchar_t* window_class) {
  HWND window = FindWindowW(window_class, nullptr);
  if (!window) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // The first instance may take the foreground: this start has it (it was
  // just started by the user) and hands it on.
  if (process) AllowSetForegroundWindow(process);
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(window, raise_request_message(), 0, 0, SMTO_ABORTIFHUNG, answer_wait_ms, &answer) != 0 &&
         static_cast<LRESULT>(answer) == raise_acknowledged;
}

}  // namespace

UINT raise_request_message() {
  static const UINT message = RegisterWindowMessageW(L"com.tidewise.app.raise");
  return message;
}

void bring_to_front(HWND window) {
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

Result<std::wstring> instance_mutex_name(std::string_view identifier) {
  auto sid = user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  auto name = wide_from_utf8(identifier);
  if (!name) return fail(ErrorKind::invalid_argument, "the program's identifier is not UTF-8");
  return L"Local\\" + *name + L".instance." + *sid;
}

Result<InstanceRole> claim_instance(std::string_view identifier, const wchar_t* window_class, DWORD hand_over_ms) {
  auto name = instance_mutex_name(identifier);
  if (!name) return std::unexpected(name.error());
  HANDLE raw = CreateMutexW(nullptr, FALSE, name->c_str());
  const DWORD created = GetLastError();
  if (!raw) return fail(ErrorKind::io, "cannot make the instance mutex: " + system_error_text(created));
  if (created != ERROR_ALREADY_EXISTS) {
    // Held for the life of the process; the system closes it at the end.
    static KernelHandle held;
    held.reset(raw);
    return InstanceRole::first;
  }
  CloseHandle(raw);
  const ULONGLONG deadline = GetTickCount64() + hand_over_ms;
  for (;;) {
    if (ask_to_raise(window_class)) return InstanceRole::handed_over;
    if (GetTickCount64() >= deadline)
      return fail(ErrorKind::busy, "another instance runs but its window did not answer");
    Sleep(retry_wait_ms);
  }
}

}  // namespace tw::platform::windows

namespace tw::platform {

Result<InstanceRole> claim_single_instance(std::string_view identifier, std::function<void()>) {
  // The first instance's window answers the request itself (its window
  // procedure calls bring_to_front), so no listener is needed here.
  return windows::claim_instance(identifier, windows::main_window_class, windows::default_hand_over_ms);
}

}  // namespace tw::platform
