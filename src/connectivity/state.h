// The connectivity state: four independent process-wide atomics, read and
// written only with sequentially consistent loads and swaps. No lock guards
// them; every interleaving of the individual operations is a valid one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tw::connectivity {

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
};

// The one state of this process. Tests make their own instances instead.
[[nodiscard]] ConnectivityState& process_state();

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for any earlier time.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);
// The same for the current wall-clock time.
[[nodiscard]] std::uint64_t unix_seconds();

}  // namespace tw::connectivity
