#include "connectivity/state.h"

namespace tw::connectivity {
namespace {

constinit ConnectivityState the_process_state;

}  // namespace

ConnectivityState& process_state() { return the_process_state; }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  // The system clock counts from 1970 (C++20); floor and truncation differ
  // only before that instant, where the answer is 0 either way.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace tw::connectivity
