#include "diagnostics/log.h"

#include <algorithm>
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

std::string without_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    // The address ends at a blank, a quote, or the ": " that follows it in
    // "GET <address>: <reason>".
    std::size_t end = std::min(text.find_first_of(" \t\r\n\"'<>", scheme), text.find(": ", scheme));
    if (end == std::string_view::npos) end = text.size();
    std::size_t cut = text.find_first_of("?#", scheme);
    if (cut == std::string_view::npos || cut > end) cut = end;
    out.append(text.substr(at, cut - at));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void set_log_sink(std::function<void(std::string_view line)> sink_function) { sink() = std::move(sink_function); }

}  // namespace tw::diagnostics
