/*
 * Turns the byte counts of a running download into a short line of text and into a script that
 * puts that line on a page. Each report goes to observe, which records it as a sample, picks the
 * state, and either returns nothing or a line built by format_progress_line with the time left
 * from estimate. progress_script then wraps such a line for the page. The samples and the last
 * line shown live in the reporter, so reports must come in order of time.
 */
#include "update/progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tw::update {
namespace {

constexpr std::string_view separator = " \xC2\xB7 ";  // " · "

std::string with_decimals(double value, int decimals, std::string_view unit) {
  char text[64];
  // The unit is a view without a sure terminating zero, so its length is passed along.
  std::snprintf(text, sizeof text, "%.*f %.*s", decimals, value, static_cast<int>(unit.size()), unit.data());
  return text;
}

// Text for a JavaScript string literal: JSON with every non-ASCII character
// escaped, so that no line separator or quote of the text can end it.
std::string script_string(std::string_view text) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string format_byte_count(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  // Integer division rounds down: 999,999 bytes read "999 kB", never "1000 kB".
  if (bytes < std::uint64_t{1000} * 1000) return std::to_string(bytes / 1000) + " kB";
  // Rounded to what is shown, so that 999.96 MB reads "1.00 GB", not "1000.0 MB".
  if (bytes < 999'950'000) return with_decimals(static_cast<double>(bytes) / 1e6, 1, "MB");
  return with_decimals(static_cast<double>(bytes) / 1e9, 2, "GB");
}

std::string format_time_left(std::chrono::seconds left) {
  if (left < std::chrono::seconds{60}) return "less than a minute left";
  // Rounds to the nearest minute: 89 s gives 1, 90 s gives 2. Since 3570 s already gives 60, it
  // reads "about 1 h 0 min left".
  const long long minutes = (left.count() + 30) / 60;
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::string format_progress_line(const DownloadProgress& progress, ProgressState state,
                                 std::optional<std::chrono::seconds> time_left) {
  std::string text;
  if (state == ProgressState::waiting)
    text = "Waiting for the network" + std::string(separator);
  else if (state == ProgressState::resuming)
    text = "Resuming" + std::string(separator);
  text += format_byte_count(progress.received);
  // An unknown or zero total leaves just the byte count, which also keeps the division below from
  // a zero divisor.
  if (progress.total && *progress.total > 0) {
    const std::uint64_t received = std::min(progress.received, *progress.total);
    // Whole per cent, rounded down: 100 % only once everything is there.
    const auto percent =
        static_cast<unsigned>(static_cast<double>(received) * 100.0 / static_cast<double>(*progress.total));
    text += " of " + format_byte_count(*progress.total) + " (" + std::to_string(percent) + " %)";
    if (time_left && state != ProgressState::waiting) text += std::string(separator) + format_time_left(*time_left);
  }
  return text;
}

std::optional<std::chrono::seconds> ProgressReporter::estimate(const DownloadProgress& progress,
                                                               Clock::time_point now) const {
  if (!progress.total || !moving_since_ || now - *moving_since_ < estimate_after || samples_.size() < 2)
    return std::nullopt;
  // Samples are added only when the count changes, so the rate runs up to the last change, not up
  // to now. For example, 20 MB gained in 10 s with 60 MB left gives 30 s.
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.time - first.time).count();
  if (seconds <= 0 || last.received <= first.received) return std::nullopt;
  const double rate = static_cast<double>(last.received - first.received) / seconds;
  const std::uint64_t left = *progress.total > progress.received ? *progress.total - progress.received : 0;
  return std::chrono::seconds(std::llround(static_cast<double>(left) / rate));
}

std::optional<ProgressLine> ProgressReporter::observe(const DownloadProgress& progress, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_received_ = progress.received;
    last_byte_time_ = now;
    samples_.push_back({now, progress.received});
  } else if (progress.received != last_received_) {
    // The first report is only a baseline: bytes already on disk from an earlier run don't count
    // as movement.
    if (progress.received > last_received_ && !moving_since_) moving_since_ = now;
    if (progress.received < last_received_) {  // the download started over
      samples_.clear();
      moving_since_.reset();
    }
    last_received_ = progress.received;
    last_byte_time_ = now;
    samples_.push_back({now, progress.received});
  }
  while (samples_.size() > 2 && now - samples_[1].time >= rate_window) samples_.pop_front();

  ProgressState state = progress.resumed_from > 0 ? ProgressState::resuming : ProgressState::downloading;
  // Reports with an unchanged count leave last_byte_time_ alone, so a silent link ends up here,
  // and waiting overrides resuming.
  if (now - last_byte_time_ >= waiting_after) state = ProgressState::waiting;

  // Returning here comes after the sample is stored and before last_state_ and last_quarter_
  // change, so a change of state or a new quarter held back now is still announced with a later
  // line.
  if (last_line_time_ && now - *last_line_time_ < min_line_interval) return std::nullopt;
  std::string text = format_progress_line(progress, state, estimate(progress, now));
  if (last_line_time_ && text == last_text_) return std::nullopt;

  int quarter = -1;
  if (progress.total && *progress.total > 0)
    quarter = static_cast<int>(std::min(progress.received, *progress.total) * 4 / *progress.total);
  // last_quarter_ keeps the highest quarter shown: with 100 bytes in total, 49 gives 1 and 50
  // gives 2, and falling back to 10 announces no quarter again.
  const bool announce = !last_line_time_ || state != last_state_ || quarter > last_quarter_;
  last_line_time_ = now;
  last_text_ = text;
  last_state_ = state;
  last_quarter_ = std::max(last_quarter_, quarter);
  return ProgressLine{std::move(text), announce};
}

// The script does nothing once the page has moved to another address. It sets aria-live before the
// text, so the new text is already under the right mode, and textContent keeps it from being read
// as markup.
std::string progress_script(std::string_view page_url, const ProgressLine& line) {
  return "(function () {\n"
         "  if (location.href !== " +
         script_string(page_url) +
         ") return;\n"
         "  var line = document.getElementById('tw-progress');\n"
         "  if (!line) return;\n"
         "  line.setAttribute('aria-live', '" +
         std::string(line.announce ? "polite" : "off") +
         "');\n"
         "  line.textContent = " +
         script_string(line.text) +
         ";\n"
         "})();";
}

}  // namespace tw::update
