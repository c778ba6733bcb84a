// The one application loop of every engine: the setup step and its error,
// the open windows by label (found from any thread), quit on the last
// window unless the windows close for an installer, raising a window, and
// the bounded close before the process ends. An engine supplies only what
// its event loop does (post, quit, run, its own wind-down) and its windows'
// few calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "loading/load_tracker.h"
#include "webview/web_view.h"
#include "webview/window_handle.h"

namespace tw::webview {

// The window's loads, as the engines report them and the loop reaches them.
using loading::fails_as_unanswered;
using loading::LoadCalls;
using loading::LoadFailure;
using loading::LoadId;
using loading::LoadTracker;
using loading::ProcessLoss;

// An engine's window as the loop reaches it, on the main thread.
class LoopWindow {
 public:
  virtual ~LoopWindow() = default;
  // A new top-frame load; it passes the navigation policy like any other.
  virtual void navigate(const std::string& url) = 0;
  // The window's load tracker (WindowHandle::write_to_page goes there).
  virtual LoadTracker& tracker() = 0;
  // Restored if minimised, shown above the others with the focus where the system allows.
  virtual void raise() = 0;
  // Closes the window and its web view; the engine then reports window_closed.
  virtual void destroy() = 0;
};

// What an engine's event loop does.
struct EngineLoop {
  // Runs `work` on the main thread, later, never inline; callable from any
  // thread. False when the work cannot be queued.
  std::function<bool(std::function<void()> work)> post;
  // Ends `run`.
  std::function<void()> quit;
  // Runs the event loop on the calling thread until `quit`.
  std::function<void()> run;
  // After the windows closed for an exit (on the main thread): calls `done`
  // once the engine has finished with the profile, on any thread.
  std::function<void(std::function<void()> done)> wind_down;
};

// Runs the application: `setup` once the loop runs (its error ends the loop
// and is returned), then the loop until the last window closes. One at a
// time per process.
[[nodiscard]] Result<void> run_loop(EngineLoop engine, const SetupStep& setup);

// The engine's windows, on the main thread: a window joins as it opens (its
// label becomes visible to background work) and leaves as it closes.
void window_opened(std::string label, LoopWindow& window);
void window_closed(std::string_view label);
// The open window with this label, or null; main thread.
[[nodiscard]] LoopWindow* open_window(std::string_view label);
// Whether a window with this label is open; any thread.
[[nodiscard]] bool window_is_open(std::string_view label);

// The running application as background work reaches it.
[[nodiscard]] AppHandle application_handle();

}  // namespace tw::webview
