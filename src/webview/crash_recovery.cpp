#include "webview/crash_recovery.h"

namespace tw::webview {

std::string CrashRecovery::address_after_crash(std::string_view current, std::chrono::steady_clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= crash_loop_window) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() >= crashes_before_offline || current.empty()) return offline_url_;
  return std::string(current);
}

}  // namespace tw::webview
