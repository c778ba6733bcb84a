#include "webview/app_loop.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tw::webview {
namespace {

// What other threads reach of the running loop: its poster, empty when
// none runs (work asked for after the loop ended is dropped), and the open
// windows by label. Only the main thread changes the windows or uses them;
// other threads only ask whether a label is open.
struct Shared {
  std::mutex mutex;
  std::function<bool(std::function<void()>)> post;
  std::map<std::string, LoopWindow*, std::less<>> windows;
};

Shared& shared() {
  static auto* s = new Shared;  // never destroyed: detached threads may use it while the process ends
  return *s;
}

bool post_to_main(std::function<void()> work) {
  std::function<bool(std::function<void()>)> post;
  {
    std::lock_guard lock(shared().mutex);
    post = shared().post;
  }
  return post && post(std::move(work));
}

// Main-thread state of the running loop.
struct Loop {
  EngineLoop engine;
  std::optional<Error> setup_error;
  // Set when the windows close because the process is about to end for an
  // installer: the loop must not end with them.
  bool closing_for_exit = false;
};
Loop* loop = nullptr;

}  // namespace

AppHandle application_handle() {
  return AppHandle([](std::string_view label) -> std::optional<WindowHandle> {
    if (!window_is_open(label)) return std::nullopt;
    const std::string name(label);
    return WindowHandle(
        [name](std::string url) {
          (void)post_to_main([name, url = std::move(url)] {
            if (LoopWindow* window = open_window(name)) window->navigate(url);
          });
        },
        [name](std::string page_url, std::string script) {
          (void)post_to_main([name, page_url = std::move(page_url), script = std::move(script)]() mutable {
            if (LoopWindow* window = open_window(name))
              window->tracker().write_to_page(std::move(page_url), std::move(script));
          });
        });
  });
}

Result<void> run_loop(EngineLoop engine, const SetupStep& setup) {
  if (loop) return fail(ErrorKind::platform, "the application is already running");
  Loop state;
  state.engine = std::move(engine);
  loop = &state;
  {
    std::lock_guard lock(shared().mutex);
    shared().post = state.engine.post;
  }
  // The setup step runs once the loop runs.
  const bool queued = state.engine.post([&setup] {
    if (!loop) return;
    Result<void> done;
    try {
      done = setup ? setup(application_handle()) : Result<void>{};
    } catch (...) {
      done = fail(ErrorKind::platform, "the setup step failed with an exception");
    }
    if (!done) {
      loop->setup_error = done.error();
      loop->engine.quit();
    }
  });
  if (!queued)
    state.setup_error = Error{ErrorKind::platform, "the setup step could not be queued"};
  else
    state.engine.run();
  {
    // A window still open when the loop ends is gone for background work too.
    std::lock_guard lock(shared().mutex);
    shared().post = nullptr;
    shared().windows.clear();
  }
  loop = nullptr;
  if (state.setup_error) return std::unexpected(*state.setup_error);
  return {};
}

void window_opened(std::string label, LoopWindow& window) {
  if (!loop) return;
  std::lock_guard lock(shared().mutex);
  shared().windows.insert_or_assign(std::move(label), &window);
}

void window_closed(std::string_view label) {
  bool none_left = false;
  {
    std::lock_guard lock(shared().mutex);
    auto& windows = shared().windows;
    if (auto it = windows.find(label); it != windows.end()) windows.erase(it);
    none_left = windows.empty();
  }
  // Closing the last window ends the program, unless an installer is about to end it.
  if (loop && none_left && !loop->closing_for_exit) loop->engine.quit();
}

LoopWindow* open_window(std::string_view label) {
  if (!loop) return nullptr;
  std::lock_guard lock(shared().mutex);
  const auto it = shared().windows.find(label);
  return it == shared().windows.end() ? nullptr : it->second;
}

bool window_is_open(std::string_view label) {
  std::lock_guard lock(shared().mutex);
  return shared().windows.contains(label);
}

void raise_window(std::string_view label) {
  (void)post_to_main([name = std::string(label)] {
    if (LoopWindow* window = open_window(name)) window->raise();
  });
}

namespace {

struct ExitClose {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

void mark_done(const std::shared_ptr<ExitClose>& request) {
  {
    std::lock_guard lock(request->mutex);
    request->done = true;
  }
  request->changed.notify_all();
}

void close_windows_on_main(const std::shared_ptr<ExitClose>& request) {
  if (!loop) {
    mark_done(request);
    return;
  }
  loop->closing_for_exit = true;
  // The engine's wind-down begins before its windows go: it may need to
  // hear of their end.
  std::vector<LoopWindow*> windows;
  {
    std::lock_guard lock(shared().mutex);
    for (auto& [label, window] : shared().windows) windows.push_back(window);
  }
  if (loop->engine.wind_down && !windows.empty())
    loop->engine.wind_down([request] { mark_done(request); });
  else
    mark_done(request);
  for (LoopWindow* window : windows) window->destroy();  // each reports window_closed, which takes the lock
}

}  // namespace

void close_windows_before_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto request = std::make_shared<ExitClose>();
  // Work posted never runs on the calling thread, and not at all once the
  // loop has ended: the wait below is then cut off by `limit`.
  const bool posted = post_to_main([request] {
    try {
      close_windows_on_main(request);
    } catch (...) {
      mark_done(request);  // nothing may cross into the event loop; the wait is bounded anyway
    }
  });
  if (!posted) return;
  std::unique_lock lock(request->mutex);
  request->changed.wait_until(lock, deadline, [&] { return request->done; });
}

}  // namespace tw::webview
