// The labels of the open windows, shared by every back end: written on the
// main thread as windows open and close, read from any thread when
// background work looks a window up.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tw::webview {

class WindowLabels {
 public:
  void add(std::string_view label) {
    std::lock_guard lock(mutex_);
    labels_.emplace(label);
  }
  void remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = labels_.find(label); it != labels_.end()) labels_.erase(it);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    labels_.clear();
  }
  [[nodiscard]] bool contains(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return labels_.contains(label);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> labels_;
};

// The process's one registry. Never destroyed: probe threads are detached
// and may still look a window up while the process ends.
inline WindowLabels& open_window_labels() {
  static auto* labels = new WindowLabels;
  return *labels;
}

}  // namespace tw::webview
