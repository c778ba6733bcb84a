#include <gtest/gtest.h>

#include "app/main_window.h"

namespace tw::app {
namespace {

TEST(MainWindow, SettingsOfTheOneWindow) {
  auto config = config::build_config();
  ASSERT_TRUE(config);
  bool asked = false;
  platform::NavigationHooks hooks;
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
}

}  // namespace
}  // namespace tw::app
