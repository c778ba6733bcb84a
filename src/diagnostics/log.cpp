#include "diagnostics/log.h"

#include <cstdio>
#include <string>

namespace tw::diagnostics {
namespace {

std::function<void(std::string_view)>& sink() {
  // Never destroyed: detached threads may still log while the process ends.
  static auto* current = new std::function<void(std::string_view)>();
  return *current;
}

}  // namespace

void log_line(std::string_view text) noexcept {
  try {
    if (const auto& write = sink()) {
      write(text);
      return;
    }
    std::string line = "tide-wise: " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A line that cannot be written is dropped.
  }
}

void set_log_sink(std::function<void(std::string_view line)> sink_function) { sink() = std::move(sink_function); }

}  // namespace tw::diagnostics
