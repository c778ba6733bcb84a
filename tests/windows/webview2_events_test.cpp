// The WebView2 back end's answers to its web view's events, through the seam
// the back end drives: a recording web view and the program's own hooks.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "app/window_navigation.h"
#include "webview/webview2/webview2_events.h"
#include "webview/webview2/webview2_navigation.h"

namespace tw::webview::webview2 {
namespace {

// Records every call, in order, as one line each.
struct RecordingWebView : WebViewCalls {
  std::vector<std::string> calls;
  double zoom = 1.0;
  bool refuse_dev_tools_setting = false;

  bool set_dev_tools_enabled(bool enabled) override {
    calls.push_back(std::string("dev tools ") + (enabled ? "on" : "off"));
    return !refuse_dev_tools_setting;
  }
  void navigate(const std::string& url) override { calls.push_back("navigate " + url); }
  void run_script(const std::string& script) override { calls.push_back("script " + script); }
  void reload() override { calls.push_back("reload"); }
  void go_back() override { calls.push_back("back"); }
  void go_forward() override { calls.push_back("forward"); }
  double zoom_factor() override { return zoom; }
  void set_zoom_factor(double factor) override {
    zoom = factor;
    calls.push_back("zoom " + std::to_string(factor).substr(0, 4));
  }
};

// The main window's hooks as the program makes them, with the hand-off recorded.
struct Fixture {
  connectivity::ConnectivityState state;
  connectivity::ProbeContext probe;
  std::vector<std::string> handed_off;
  NavigationHooks hooks;
  RecordingWebView view;

  Fixture() {
    probe.state = &state;
    probe.settings = {.site_host = "tidewise.example",
                      .site_port = 443,
                      .offline_url = "http://tidewise.localhost/offline/index.html"};
    probe.seams.start_thread = [](std::function<void()>) { return true; };
    auto policy = navigation::build_navigation_policy("", "tidewise.localhost");
    policy.allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "api.payments.example"};
    auto made = app::window_navigation_hooks(policy, probe, AppHandle{},
                                             [this](std::string_view url) { handed_off.emplace_back(url); });
    EXPECT_TRUE(made);
    if (made) hooks = std::move(*made);
  }
};

TEST(WebView2Events, NewWindowRequestsAreHandledWithThePolicysAnswerAndNoNewWebView) {
  struct Case {
    std::string uri;
    std::vector<std::string> calls;  // what the one web view is asked to do
    std::vector<std::string> handed_off;
  };
  const Case cases[] = {
      {"https://tidewise.example/app/lesson?id=3", {"navigate https://tidewise.example/app/lesson?id=3"}, {}},
      {"http://tidewise.localhost/offline/index.html", {"navigate http://tidewise.localhost/offline/index.html"}, {}},
      {"https://elsewhere.example/page?q=1", {}, {"https://elsewhere.example/page?q=1"}},
      {"mailto:officer@example.invalid", {}, {"mailto:officer@example.invalid"}},
      {"file:///C:/Windows/win.ini", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Fixture f;
    WebViewEvents events(f.hooks, f.view);
    // Handled every time: the runtime then opens no window of its own.
    EXPECT_TRUE(events.new_window_requested(c.uri));
    EXPECT_EQ(f.view.calls, c.calls);
    EXPECT_EQ(f.handed_off, c.handed_off);
  }
}

TEST(WebView2Events, SettingsAreMadeBeforeTheFirstNavigation) {
  for (const bool tools : {false, true}) {
    Fixture f;
    WebViewEvents events(f.hooks, f.view);
    WindowOptions options;
    options.url = "http://tidewise.localhost/index.html";
    options.developer_tools = tools;
    ASSERT_TRUE(events.start(options));
    EXPECT_EQ(f.view.calls, (std::vector<std::string>{tools ? "dev tools on" : "dev tools off",
                                                      "navigate http://tidewise.localhost/index.html"}));
  }
  // A runtime that cannot switch them off loads nothing.
  Fixture f;
  f.view.refuse_dev_tools_setting = true;
  WebViewEvents events(f.hooks, f.view);
  WindowOptions options;
  options.url = "http://tidewise.localhost/index.html";
  const auto started = events.start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(f.view.calls, std::vector<std::string>{"dev tools off"});
}

TEST(WebView2Events, OnlyTheRenderersAndTheBrowsersExitResetTheLoad) {
  const std::pair<ProcessFailedKind, ProcessFailureAnswer> cases[] = {
      {ProcessFailedKind::browser_process_exited, ProcessFailureAnswer::recreate_web_view},
      {ProcessFailedKind::render_process_exited, ProcessFailureAnswer::reload_page},
      {ProcessFailedKind::render_process_unresponsive, ProcessFailureAnswer::none},
      {ProcessFailedKind::frame_render_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::utility_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::sandbox_helper_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::gpu_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::ppapi_plugin_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::ppapi_broker_process_exited, ProcessFailureAnswer::none},
      {ProcessFailedKind::unknown_process_exited, ProcessFailureAnswer::none},
      {static_cast<ProcessFailedKind>(42), ProcessFailureAnswer::none},  // a kind of a later runtime
  };
  for (const auto& [kind, answer] : cases)
    EXPECT_EQ(process_failure_answer(static_cast<int>(kind)), answer) << static_cast<int>(kind);
}

// A failed navigation's WebErrorStatus: no answer and a refused certificate
// both send the window to the offline page (the runtime's certificate error
// page never stays); a cancelled or other failure does not.
TEST(WebView2Events, FailedNavigationsByTheirWebErrorStatus) {
  struct Case {
    WebErrorStatus status;
    LoadFailure failure;
  };
  const Case cases[] = {
      {WebErrorStatus::unknown, LoadFailure::other},
      {WebErrorStatus::certificate_common_name_is_incorrect, LoadFailure::certificate},
      {WebErrorStatus::certificate_expired, LoadFailure::certificate},
      {WebErrorStatus::client_certificate_contains_errors, LoadFailure::certificate},
      {WebErrorStatus::certificate_revoked, LoadFailure::certificate},
      {WebErrorStatus::certificate_is_invalid, LoadFailure::certificate},
      {WebErrorStatus::server_unreachable, LoadFailure::no_answer},
      {WebErrorStatus::timeout, LoadFailure::no_answer},
      {WebErrorStatus::error_http_invalid_server_response, LoadFailure::other},
      {WebErrorStatus::connection_aborted, LoadFailure::no_answer},
      {WebErrorStatus::connection_reset, LoadFailure::no_answer},
      {WebErrorStatus::disconnected, LoadFailure::no_answer},
      {WebErrorStatus::cannot_connect, LoadFailure::no_answer},
      {WebErrorStatus::host_name_not_resolved, LoadFailure::no_answer},
      {WebErrorStatus::operation_canceled, LoadFailure::cancelled},
      {WebErrorStatus::redirect_failed, LoadFailure::other},
      {WebErrorStatus::unexpected_error, LoadFailure::other},
      // Statuses of later runtimes (credentials asked for by the site, by a proxy), and nonsense.
      {static_cast<WebErrorStatus>(17), LoadFailure::other},
      {static_cast<WebErrorStatus>(18), LoadFailure::other},
      {static_cast<WebErrorStatus>(-1), LoadFailure::other},
  };
  for (const auto& c : cases) {
    const int status = static_cast<int>(c.status);
    SCOPED_TRACE(status);
    EXPECT_EQ(load_failure_of(status), c.failure);
    const bool unanswered = fails_as_unanswered(load_failure_of(status));
    EXPECT_EQ(unanswered, c.failure == LoadFailure::no_answer || c.failure == LoadFailure::certificate);
  }
}

TEST(WebView2Events, DownloadsOnlyFromWherePagesLoad) {
  Fixture f;
  WebViewEvents events(f.hooks, f.view);
  EXPECT_TRUE(events.download_starting("https://tidewise.example/files/notes.pdf"));
  EXPECT_FALSE(events.download_starting("https://elsewhere.example/notes.pdf"));
  EXPECT_FALSE(events.download_starting("http://tidewise.example/files/notes.pdf"));
  EXPECT_TRUE(f.handed_off.empty());
}

TEST(WebView2Events, TheWindowsKeysAsOnTheOtherEngine) {
  struct Case {
    unsigned virtual_key;
    bool control, alt;
    bool handled;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {VK_F5, false, false, true, {"reload"}},
      {'R', true, false, true, {"reload"}},
      {'R', false, false, false, {}},
      {VK_OEM_PLUS, true, false, true, {"zoom 1.10"}},
      {VK_ADD, true, false, true, {"zoom 1.10"}},
      {VK_OEM_MINUS, true, false, true, {"zoom 0.90"}},
      {VK_SUBTRACT, true, false, true, {"zoom 0.90"}},
      {'0', true, false, true, {"zoom 1.00"}},
      {VK_NUMPAD0, true, false, true, {"zoom 1.00"}},
      {VK_LEFT, false, true, true, {"back"}},
      {VK_RIGHT, false, true, true, {"forward"}},
      {VK_LEFT, false, false, false, {}},
      {VK_F12, false, false, false, {}},  // the runtime's own, on only with the developer tools
      {'P', true, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.virtual_key);
    Fixture f;
    WebViewEvents events(f.hooks, f.view);
    EXPECT_EQ(events.key_down(KeyPress{key_of_virtual_key(c.virtual_key), c.control, c.alt, false}), c.handled);
    EXPECT_EQ(f.view.calls, c.calls);
  }
}

}  // namespace
}  // namespace tw::webview::webview2
