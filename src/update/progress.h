// The download's progress line on the updating page: what it says, when it
// changes, and the script that writes it into the page. Portable: the clock
// is handed in, and each platform only runs the script in its web view.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tw::update {

// What the download knows at one moment.
struct DownloadProgress {
  std::uint64_t received = 0;          // bytes of the release on disk, resumed ones included
  std::optional<std::uint64_t> total;  // size of the whole release, when the server said it
  std::uint64_t resumed_from = 0;      // bytes already on disk when this run's download began
};

enum class ProgressState {
  downloading,
  resuming,  // this run continues a download an earlier run or attempt began
  waiting,   // no byte arrived for waiting_after
};

// One text for the page, and whether screen readers should announce it.
struct ProgressLine {
  std::string text;
  bool announce = false;
};

inline constexpr std::chrono::milliseconds min_line_interval{500};  // at most twice a second
inline constexpr std::chrono::seconds waiting_after{10};
// The time left is shown once bytes have been arriving for this long.
inline constexpr std::chrono::seconds estimate_after{5};
// The rate behind the estimate is measured over this much recent time.
inline constexpr std::chrono::seconds rate_window{20};

// "950 B", "850 kB", "12.3 MB", "1.07 GB" (decimal units).
[[nodiscard]] std::string format_byte_count(std::uint64_t bytes);

// "less than a minute left", "about 9 min left", "about 1 h 25 min left".
[[nodiscard]] std::string format_time_left(std::chrono::seconds left);

// The line: "12.3 MB of 80.0 MB (15 %) · about 9 min left"; without a known
// size only the amount; a leading "Resuming · " or "Waiting for the network · ".
[[nodiscard]] std::string format_progress_line(const DownloadProgress& progress, ProgressState state,
                                               std::optional<std::chrono::seconds> time_left);

// Turns a stream of observations into lines for the page: the first at once,
// then at most one per min_line_interval and only when the text changed.
// Announces the first line, every change of state and every quarter of the
// size crossed; other lines update the page silently.
class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] std::optional<ProgressLine> observe(const DownloadProgress& progress, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t received;
  };
  [[nodiscard]] std::optional<std::chrono::seconds> estimate(const DownloadProgress& progress,
                                                             Clock::time_point now) const;

  bool started_ = false;
  std::uint64_t last_received_ = 0;
  Clock::time_point last_byte_time_{};             // last time `received` grew (or the first observation)
  std::optional<Clock::time_point> moving_since_;  // first byte of this run
  std::deque<Sample> samples_;
  std::optional<Clock::time_point> last_line_time_;
  std::string last_text_;
  std::optional<ProgressState> last_state_;
  int last_quarter_ = -1;
};

// The script that puts `line` into the progress element of the updating page
// at `page_url`, and does nothing on any other page.
[[nodiscard]] std::string progress_script(std::string_view page_url, const ProgressLine& line);

}  // namespace tw::update
