// The application loop of every engine, over a fake engine whose event loop
// is a queue run on the test's thread: the setup step and its error, windows
// found by label from other threads, quit on the last window, raise, and the
// bounded close before an installer starts.
#include "webview/app_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::webview {
namespace {

using namespace std::chrono_literals;

// An event loop: work posted from any thread, run in order by `run` on the
// thread that called it, until `quit`.
struct FakeEngine {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool quitting = false;
  std::function<void()> wind_down_done;  // kept: the test decides when the engine is done
  bool wound_down = false;

  EngineLoop loop() {
    EngineLoop loop;
    loop.post = [this](std::function<void()> work) {
      {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(work));
      }
      changed.notify_all();
      return true;
    };
    loop.quit = [this] { quitting = true; };  // main thread only
    loop.run = [this] {
      while (!quitting) {
        std::function<void()> work;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return !queue.empty(); });
          work = std::move(queue.front());
          queue.pop_front();
        }
        work();
      }
    };
    loop.wind_down = [this](std::function<void()> done) {
      wound_down = true;
      wind_down_done = std::move(done);
    };
    return loop;
  }
};

struct QuietCalls final : LoadCalls {
  std::vector<std::string> scripts;
  void navigate(const std::string&) override {}
  void run_script(const std::string& script) override { scripts.push_back(script); }
  void arm_stall_timer(std::chrono::milliseconds) override {}
  void disarm_stall_timer() override {}
};

// A window that records what the loop asks of it and reports its own end.
struct FakeWindow final : LoopWindow {
  explicit FakeWindow(std::string window_label) : label(std::move(window_label)) {}
  std::string label;
  std::vector<std::string> visited;
  int raised = 0;
  bool destroyed = false;
  QuietCalls calls;
  LoadTracker loads{NavigationHooks{}, calls};

  void navigate(const std::string& url) override { visited.push_back(url); }
  LoadTracker& tracker() override { return loads; }
  void raise() override { ++raised; }
  void destroy() override {
    destroyed = true;
    window_closed(label);
  }
};

TEST(AppLoop, TheSetupStepRunsInTheLoopAndItsErrorEndsTheLoop) {
  FakeEngine engine;
  int setups = 0;
  const auto ran = run_loop(engine.loop(), [&](const AppHandle&) -> Result<void> {
    ++setups;
    return fail(ErrorKind::not_found, "no web-view runtime");
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ErrorKind::not_found);
  EXPECT_EQ(ran.error().message, "no web-view runtime");
  EXPECT_EQ(setups, 1);

  FakeEngine throwing;
  const auto thrown = run_loop(throwing.loop(), [](const AppHandle&) -> Result<void> { throw 42; });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, ErrorKind::platform);
}

TEST(AppLoop, ClosingTheLastWindowEndsTheLoop) {
  FakeEngine engine;
  FakeWindow main("main"), other("other");
  const auto ran = run_loop(engine.loop(), [&](const AppHandle&) -> Result<void> {
    window_opened(main.label, main);
    window_opened(other.label, other);
    EXPECT_TRUE(window_is_open("main"));
    EXPECT_EQ(open_window("other"), &other);
    other.destroy();
    EXPECT_FALSE(engine.quitting);  // one window is still open
    EXPECT_EQ(open_window("other"), nullptr);
    main.destroy();
    EXPECT_TRUE(engine.quitting);
    return {};
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(window_is_open("main"));
}

TEST(AppLoop, BackgroundWorkReachesAWindowByItsLabelOnTheMainThread) {
  FakeEngine engine;
  FakeWindow main("main");
  std::optional<AppHandle> app;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::thread background;
  const auto ran = run_loop(engine.loop(), [&](const AppHandle& handle) -> Result<void> {
    app = handle;
    window_opened(main.label, main);
    background = std::thread([&] {
      EXPECT_FALSE(app->get_window("other"));
      auto window = app->get_window("main");
      ASSERT_TRUE(window);
      window->navigate("https://tidewise.example/app/");
      window->write_to_page("tidewise://tidewise.localhost/updating.html", "line 1");
      // Runs after both requests: the queue keeps their order.
      (void)engine.loop().post([&] {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        main.destroy();
      });
    });
    return {};
  });
  background.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(main.visited, std::vector<std::string>{"https://tidewise.example/app/"});
  EXPECT_EQ(main.calls.scripts, std::vector<std::string>{"line 1"});  // run now, and kept for its page
  // Once the loop has ended, no window is found.
  EXPECT_FALSE(app->get_window("main"));
}

TEST(AppLoop, ARaiseRequestReachesTheWindowOfThatLabel) {
  FakeEngine engine;
  FakeWindow main("main");
  const auto ran = run_loop(engine.loop(), [&](const AppHandle&) -> Result<void> {
    window_opened(main.label, main);
    raise_window("main");
    raise_window("nothing");  // no such window: nothing happens
    (void)engine.loop().post([&] { main.destroy(); });
    return {};
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(main.raised, 1);
}

// The windows close for an installer: the loop goes on (the process ends
// when the installer has started), and the wait ends when the engine is done
// with the profile or at the limit.
TEST(AppLoop, ClosingForAnInstallerKeepsTheLoopAndWaitsForTheEngineWithinTheLimit) {
  for (const bool engine_finishes : {true, false}) {
    SCOPED_TRACE(engine_finishes ? "the engine finishes" : "the engine never finishes");
    FakeEngine engine;
    FakeWindow main("main");
    std::thread installer;
    // The loop keeps running after the last window closed; once it has, the
    // engine finishes (or not) and the test ends the loop.
    std::function<void()> watch;
    const auto ran = run_loop(engine.loop(), [&](const AppHandle&) -> Result<void> {
      window_opened(main.label, main);
      installer = std::thread([&] { close_windows_before_exit(engine_finishes ? 60s : 50ms); });
      watch = [&] {
        if (!main.destroyed) {
          (void)engine.loop().post(watch);
          return;
        }
        EXPECT_FALSE(engine.quitting);
        EXPECT_TRUE(engine.wound_down);
        if (engine_finishes) engine.wind_down_done();
        engine.quitting = true;
      };
      (void)engine.loop().post(watch);
      return {};
    });
    installer.join();  // returns: at once when the engine finished, else at the limit
    EXPECT_TRUE(ran);
    EXPECT_TRUE(main.destroyed);
  }
}

TEST(AppLoop, CloseBeforeExitWithoutARunningLoopReturnsAtOnce) {
  close_windows_before_exit(60s);  // nothing to close, nobody to wait for
  raise_window("main");
  EXPECT_FALSE(application_handle().get_window("main"));
}

}  // namespace
}  // namespace tw::webview
