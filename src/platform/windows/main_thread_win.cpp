#include "platform/windows/main_thread_win.h"

#include "platform/windows/text_win.h"

namespace tw::platform::windows {
namespace {

constexpr wchar_t queue_class[] = L"TideWiseMainThreadQueue";
constexpr UINT work_message = WM_APP + 1;  // lParam: std::function<void()>*, owned by the receiver

}  // namespace

Result<std::shared_ptr<MainThreadQueue>> MainThreadQueue::create() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = window_proc;
  type.hInstance = instance;
  type.lpszClassName = queue_class;
  // A second queue finds the class registered already.
  if (!RegisterClassExW(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail(ErrorKind::platform,
                "the queue window class could not be registered: " + system_error_text(GetLastError()));
  const HWND window = CreateWindowExW(0, queue_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window)
    return fail(ErrorKind::platform, "the queue window could not be created: " + system_error_text(GetLastError()));
  return std::shared_ptr<MainThreadQueue>(new MainThreadQueue(window));
}

MainThreadQueue::~MainThreadQueue() { close(); }

bool MainThreadQueue::post(std::function<void()> work) const {
  const HWND window = window_.load();
  if (!window || !work) return false;
  auto message = std::make_unique<std::function<void()>>(std::move(work));
  // A window destroyed meanwhile refuses the message, and the work is dropped here.
  if (!PostMessageW(window, work_message, 0, reinterpret_cast<LPARAM>(message.get()))) return false;
  message.release();
  return true;
}

void MainThreadQueue::close() {
  const HWND window = window_.exchange(nullptr);
  if (!window) return;
  MSG message;
  while (PeekMessageW(&message, window, work_message, work_message, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(message.lParam);
  DestroyWindow(window);
}

LRESULT CALLBACK MainThreadQueue::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != work_message) return DefWindowProcW(window, message, wparam, lparam);
  const std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
  try {
    (*work)();
  } catch (...) {
    // No exception may cross into the message loop; the work is simply over.
  }
  return 0;
}

}  // namespace tw::platform::windows
