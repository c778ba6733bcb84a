#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/startup_failure.h"
#include "build_settings.h"

namespace tw::app {
namespace {

TEST(MainWindow, SettingsOfTheOneWindow) {
  auto config = config::build_config();
  ASSERT_TRUE(config);
  bool asked = false;
  webview::NavigationHooks hooks;
  hooks.apply = [&asked](const navigation::NavigationDecision&) { return asked = true; };
  auto o = main_window_options(*config, "tidewise://tidewise.localhost", "script", "windows", hooks);
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.url, "tidewise://tidewise.localhost/index.html");
  EXPECT_EQ(o.title, "Tide-Wise");
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height), std::make_tuple(1280, 820, 900, 600));
  EXPECT_TRUE(o.centered);
  EXPECT_TRUE(o.content_protected);
  EXPECT_EQ(o.main_frame_script, "script");
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
            "Safari/537.36 Edg/130.0 TideWiseApp/1.0.2 (windows)");
  ASSERT_TRUE(o.navigation.apply);
  EXPECT_TRUE(o.navigation.apply(navigation::NavigationDecision{}));
  EXPECT_TRUE(asked);
#if defined(NDEBUG)
  // This build trusts no test certificate and has no debug checks: a release build.
  if (build::test_tls_certificate_pem.empty()) {
    EXPECT_FALSE(o.developer_tools);
  }
#endif
}

// Checked while compiling: a changed rule breaks the build of this file instead of a test run. The
// four lines are the whole truth table, a plain OR of the two flags.
TEST(MainWindow, DeveloperToolsOnlyInTestAndDebugBuilds) {
  static_assert(!developer_tools_enabled(false, false), "release");
  static_assert(developer_tools_enabled(true, false), "test build");
  static_assert(developer_tools_enabled(false, true), "debug build");
  static_assert(developer_tools_enabled(true, true), "debug test build");
}

// Every start-up failure says in plain words what to do and keeps the
// details; a missing or old web-view runtime names where to get it.
TEST(StartupFailure, TheNoticeSaysWhatToDo) {
  struct Case {
    ErrorKind kind;
    std::string heading_part;
    bool names_runtime_download;
  };
  const Case cases[] = {
      {ErrorKind::not_found, "WebView2 Runtime is not installed", true},
      {ErrorKind::unsupported, "WebView2 Runtime on this computer is too old", true},
      {ErrorKind::platform, "Tide-Wise could not start.", false},
      {ErrorKind::io, "Tide-Wise could not start.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading_part);
    const auto notice = startup_failure_notice("Failed to setup app: the web view could not be created", c.kind);
    EXPECT_EQ(notice.title, "Tide-Wise");
    EXPECT_NE(notice.heading.find(c.heading_part), std::string::npos) << notice.heading;
    // The first letter is left off so that "Start" and "start" both match.
    EXPECT_NE(notice.text.find("tart Tide-Wise again"), std::string::npos) << notice.text;
    // Comparing the search result with the flag tests both directions: the download hint must be
    // there for a runtime problem and must be absent for the other kinds.
    EXPECT_EQ(notice.text.find("Evergreen") != std::string::npos, c.names_runtime_download);
    EXPECT_EQ(notice.text.find(webview2_runtime_download) != std::string::npos, c.names_runtime_download);
    EXPECT_TRUE(notice.text.ends_with("\n\nDetails: Failed to setup app: the web view could not be created"));
  }
}

}  // namespace
}  // namespace tw::app
