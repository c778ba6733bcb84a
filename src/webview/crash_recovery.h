// What the window does when its web-content process ends unexpectedly (a
// crash, or the system killing it): load again the address it was showing,
// which the navigation policy decides again, unless the page keeps crashing:
// the third crash within a minute shows the offline page instead, so a page
// that crashes the engine cannot keep the window in a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tw::webview {

inline constexpr std::size_t crashes_before_offline = 3;
inline constexpr std::chrono::seconds crash_loop_window{60};

class CrashRecovery {
 public:
  explicit CrashRecovery(std::string offline_url) : offline_url_(std::move(offline_url)) {}

  // The address to load after a crash at `now` of a window that showed
  // `current` (empty when it showed nothing yet: the offline page then too).
  [[nodiscard]] std::string address_after_crash(std::string_view current, std::chrono::steady_clock::time_point now);

 private:
  std::string offline_url_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace tw::webview
