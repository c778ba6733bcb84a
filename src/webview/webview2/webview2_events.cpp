#include "webview/webview2/webview2_events.h"

#include <windows.h>

namespace tw::webview::webview2 {

ProcessFailureAnswer process_failure_answer(int kind) {
  switch (static_cast<ProcessFailedKind>(kind)) {
    case ProcessFailedKind::render_process_exited:
      return ProcessFailureAnswer::reload_page;
    case ProcessFailedKind::browser_process_exited:
      return ProcessFailureAnswer::recreate_web_view;
    default:
      return ProcessFailureAnswer::none;
  }
}

Key key_of_virtual_key(unsigned virtual_key) {
  switch (virtual_key) {
    case VK_F5:
      return Key::f5;
    case 'R':
      return Key::r;
    case VK_OEM_PLUS:  // "=" and "+" on most layouts
    case VK_ADD:
      return Key::plus;
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
      return Key::minus;
    case '0':
    case VK_NUMPAD0:
      return Key::zero;
    case VK_LEFT:
      return Key::left;
    case VK_RIGHT:
      return Key::right;
    default:
      return Key::other;
  }
}

Result<void> WebViewEvents::apply_settings(const WindowOptions& options) {
  if (!calls_.set_dev_tools_enabled(options.developer_tools))
    return fail(ErrorKind::unsupported, "the WebView2 runtime cannot switch its developer tools (too old?)");
  return {};
}

Result<void> WebViewEvents::start(const WindowOptions& options) {
  if (auto applied = apply_settings(options); !applied) return applied;
  calls_.navigate(options.url);
  return {};
}

bool WebViewEvents::new_window_requested(std::string_view uri) {
  if (hooks_.new_window)
    if (auto here = hooks_.new_window(uri)) calls_.navigate(*here);  // passes NavigationStarting like any other
  return true;
}

bool WebViewEvents::download_starting(std::string_view uri) {
  return hooks_.download_allowed && hooks_.download_allowed(uri);
}

bool WebViewEvents::key_down(const KeyPress& key) { return carry_out(window_command(key), calls_); }

}  // namespace tw::webview::webview2
