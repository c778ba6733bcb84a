// The connectivity state: independent process-wide atomics, read and written
// only with sequentially consistent loads, swaps and compare-exchanges. No
// lock guards them; every interleaving of the individual operations is a
// valid one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tw::connectivity {

// How far the window's current top-frame navigation has come, as far as a
// failed probe is concerned.
enum class LoadProgress : std::uint64_t {
  local = 0,         // a local page: a failed probe shows the offline page
  waiting = 1,       // a remote address with no answer yet
  answered = 2,      // a page is committed in the window: a failed probe leaves it there
  overdue = 3,       // no answer for the stall delay, a gateway's 502/504, or a load that failed
  probe_failed = 4,  // a probe failed while it was waiting: decided when it is answered or overdue
};

// One navigation and its progress, packed in one word: (serial << 3) | progress.
struct CurrentLoad {
  std::uint64_t serial = 0;
  LoadProgress progress = LoadProgress::local;

  [[nodiscard]] static constexpr CurrentLoad unpack(std::uint64_t word) {
    return {word >> 3, static_cast<LoadProgress>(word & 7)};
  }
  [[nodiscard]] constexpr std::uint64_t pack() const { return serial << 3 | static_cast<std::uint64_t>(progress); }
};

struct ConnectivityState {
  // The last navigation the policy allowed went to the local origin.
  std::atomic<bool> on_local_page{false};
  // Unix seconds of the last fallback to the offline page; 0 when there was
  // none since the last allowed navigation to a non-local address.
  std::atomic<std::uint64_t> offline_shown_at{0};
  // A probe is running; at most one exists at any time.
  std::atomic<bool> probe_in_flight{false};
  // Probes are off for the rest of the run; never cleared once set.
  std::atomic<bool> probe_disabled{false};
  // The window's current top-frame navigation (CurrentLoad, packed): every
  // navigation the policy allows starts a new one. A probe thread decides on
  // the one it read and no other.
  std::atomic<std::uint64_t> current_load{0};
  // The check of the network made when the offline page is shown is running;
  // at most one exists at any time.
  std::atomic<bool> network_check_in_flight{false};
  // The last probe went through a proxy: the offline page it shows is told so.
  std::atomic<bool> probe_via_proxy{false};
  // The serial (CurrentLoad) of the first navigation answered since the window
  // last left a local page, 0 when none was: that trip reached the service or
  // its saved copy, so a return to the offline page is an ordinary one, not a
  // trip that came straight back.
  std::atomic<std::uint64_t> trip_answered_by{0};
};

// The one state of this process. Tests make their own instances instead.
[[nodiscard]] ConnectivityState& process_state();

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for any earlier time.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace tw::connectivity
