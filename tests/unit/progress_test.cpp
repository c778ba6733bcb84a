// The progress line of the updating page: its texts, and when a stream of
// observations becomes a line (rate, waiting, announcements, at most twice a second).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/progress.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressReporter::Clock;
// Follows a download from byte counts to the script that shows them. Small formatters turn bytes
// and seconds into words, and format_progress_line joins them with this middle dot according to
// the state. ProgressReporter takes timed observations and decides whether a line is due and
// whether it is announced, and progress_script wraps a line for the page. Feed passes the time in
// as a value, so tests of rates and silences need no sleeping.
const std::string dot = " \xC2\xB7 ";

TEST(ProgressText, ByteCountsInDecimalUnits) {
  // Kilobytes are cut and megabytes rounded to one decimal: 999,999 stays "999 kB". 999,950,000
  // would round to "1000.0 MB", so gigabytes with two decimals begin there and not at a full
  // 1,000,000,000.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 kB"},
      {999'999, "999 kB"},
      {1'000'000, "1.0 MB"},
      {12'345'678, "12.3 MB"},
      {80'000'000, "80.0 MB"},
      {999'949'999, "999.9 MB"},
      {999'950'000, "1.00 GB"},
      {1'073'741'824, "1.07 GB"},
  };
  for (auto [bytes, text] : rows) EXPECT_EQ(format_byte_count(bytes), text) << bytes;
}

TEST(ProgressText, TimeLeft) {
  // From 60 seconds on, minutes are rounded to the nearest: 89 s is 1 and 90 s is 2. Hours are
  // split off after the rounding, so 3570 s, 59.5 minutes, becomes 60 and reads "1 h 0 min", not
  // "60 min".
  const std::pair<long long, const char*> rows[] = {
      {0, "less than a minute left"}, {59, "less than a minute left"}, {60, "about 1 min left"},
      {89, "about 1 min left"},       {90, "about 2 min left"},        {540, "about 9 min left"},
      {3569, "about 59 min left"},    {3570, "about 1 h 0 min left"},  {5100, "about 1 h 25 min left"},
  };
  for (auto [seconds, text] : rows) EXPECT_EQ(format_time_left(std::chrono::seconds(seconds)), text) << seconds;
}

TEST(ProgressText, Lines) {
  struct Row {
    DownloadProgress progress;
    ProgressState state;
    std::optional<std::chrono::seconds> left;
    std::string text;
  };
  // The three numbers are bytes received, total and resumed-from. The percentage is cut, not
  // rounded, so one missing byte still shows 99 % although both sizes read "80.0 MB". Without a
  // total, or with a total of 0, percentage and time left are both omitted, and waiting drops the
  // time left even when one is given.
  const Row rows[] = {
      {{12'345'678, 80'000'000, 0},
       ProgressState::downloading,
       540s,
       "12.3 MB of 80.0 MB (15 %)" + dot + "about 9 min left"},
      {{12'345'678, 80'000'000, 0}, ProgressState::downloading, std::nullopt, "12.3 MB of 80.0 MB (15 %)"},
      {{12'345'678, std::nullopt, 0}, ProgressState::downloading, 540s, "12.3 MB"},
      {{72'000'000, 80'000'000, 40'000'000},
       ProgressState::resuming,
       30s,
       "Resuming" + dot + "72.0 MB of 80.0 MB (90 %)" + dot + "less than a minute left"},
      {{12'345'678, 80'000'000, 0},
       ProgressState::waiting,
       540s,
       "Waiting for the network" + dot + "12.3 MB of 80.0 MB (15 %)"},
      {{79'999'999, 80'000'000, 0}, ProgressState::downloading, std::nullopt, "80.0 MB of 80.0 MB (99 %)"},
      {{80'000'000, 80'000'000, 0}, ProgressState::downloading, std::nullopt, "80.0 MB of 80.0 MB (100 %)"},
      {{5, 0, 0}, ProgressState::downloading, std::nullopt, "5 B"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_progress_line(row.progress, row.state, row.left), row.text);
}

// Feeds the reporter one observation every `step` and keeps the lines it gives.
struct Feed {
  ProgressReporter reporter;
  // Starts away from the clock's epoch, so that no observation coincides with a
  // default-constructed time point.
  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<std::pair<Clock::time_point, ProgressLine>> lines;

  // p is a copy, so each call starts from the count it is given, while the clock and the reporter
  // carry on from the call before. The observation comes before the step: the last one has seen
  // times - 1 steps.
  void feed(DownloadProgress p, std::chrono::milliseconds step, int times, std::uint64_t bytes_per_step) {
    for (int i = 0; i < times; ++i) {
      if (auto line = reporter.observe(p, now)) lines.emplace_back(now, *line);
      now += step;
      p.received += bytes_per_step;
    }
  }
};

TEST(ProgressReporter, AtMostTwiceASecondAndOnlyWhenTheTextChanges) {
  Feed run;
  // 1 MB/s in observations every 50 ms for 20 s.
  run.feed({0, 80'000'000, 0}, 50ms, 400, 50'000);
  // Two lines a second for 20 seconds allow about 40; the lower bound catches a reporter that is
  // too quiet.
  ASSERT_GE(run.lines.size(), 30u);
  EXPECT_EQ(run.lines.front().second.text, "0 B of 80.0 MB (0 %)");
  for (std::size_t i = 1; i < run.lines.size(); ++i) {
    EXPECT_GE(run.lines[i].first - run.lines[i - 1].first, min_line_interval);
    EXPECT_NE(run.lines[i].second.text, run.lines[i - 1].second.text);
  }
  // A stable estimate after a few seconds: 60 MB left at 1 MB/s.
  EXPECT_NE(run.lines.back().second.text.find("about 1 min left"), std::string::npos) << run.lines.back().second.text;
  for (const auto& [time, line] : run.lines) {
    // Before estimate_after has passed, no line may contain a time left, since a rate from so few
    // observations would jump about.
    if (time - run.lines.front().first < estimate_after) {
      EXPECT_EQ(line.text.find("left"), std::string::npos) << line.text;
    }
  }
}

TEST(ProgressReporter, WaitingAfterTenSilentSecondsThenDownloadingAgain) {
  Feed run;
  run.feed({0, 80'000'000, 0}, 1s, 3, 1'000'000);
  const std::size_t before = run.lines.size();
  // The first of these twelve still brings new bytes, from 2 to 3 MB; the others stretch the
  // silence to 11 seconds, just past the limit of ten.
  run.feed({3'000'000, 80'000'000, 0}, 1s, 12, 0);  // nothing arrives
  std::vector<std::string> silent;
  for (std::size_t i = before; i < run.lines.size(); ++i) silent.push_back(run.lines[i].second.text);
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(silent.back(), "Waiting for the network" + dot + "3.0 MB of 80.0 MB (3 %)");
  EXPECT_TRUE(run.lines.back().second.announce);
  // The first observation repeats the old count; only the second, with 4 MB, ends the waiting.
  run.feed({3'000'000, 80'000'000, 0}, 1s, 2, 1'000'000);
  EXPECT_EQ(run.lines.back().second.text.find("Waiting"), std::string::npos);
  EXPECT_TRUE(run.lines.back().second.announce);  // the state changed back
}

TEST(ProgressReporter, AnnouncesTheFirstLineStateChangesAndQuartersOnly) {
  Feed run;
  // 101 observations, because the first is at 0: the last one then reaches the full 100 MB.
  run.feed({0, 100'000'000, 0}, 1s, 101, 1'000'000);
  std::vector<std::string> announced;
  for (const auto& [time, line] : run.lines) {
    // Keeps only the byte counts, so the changing time left does not matter to the comparison.
    if (line.announce) announced.push_back(line.text.substr(0, line.text.find(" (")));
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"0 B of 100.0 MB", "25.0 MB of 100.0 MB", "50.0 MB of 100.0 MB",
                                                 "75.0 MB of 100.0 MB", "100.0 MB of 100.0 MB"}));
}

TEST(ProgressReporter, AResumedDownloadSaysSo) {
  Feed run;
  // The count equals the resumed-from value at first, which is how a continued download begins.
  run.feed({40'000'000, 80'000'000, 40'000'000}, 1s, 2, 1'000'000);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front().second.text, "Resuming" + dot + "40.0 MB of 80.0 MB (50 %)");
}

TEST(ProgressScript, WritesTheLineOnlyIntoTheUpdatingPage) {
  const std::string script = progress_script("tidewise://tidewise.localhost/updating.html",
                                             {"a \"quoted\" </script>\xE2\x80\xA8" + dot, true});
  // The script compares the address itself, because the window may have moved to another page by
  // the time it runs.
  EXPECT_NE(script.find("location.href !== \"tidewise://tidewise.localhost/updating.html\""), std::string::npos);
  EXPECT_NE(script.find("getElementById('tw-progress')"), std::string::npos);
  EXPECT_NE(script.find("'polite'"), std::string::npos);
  // Quotes escaped, every non-ASCII character (the line separator U+2028 among them) as \u.
  EXPECT_NE(script.find(R"("a \"quoted\" </script>\u2028 \u00b7 ")"), std::string::npos) << script;
  // The cast matters: where char is signed, a byte such as 0xE2 is negative and would pass as less
  // than 0x80.
  for (char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  // An unannounced line switches the live region to 'off', so a screen reader is not made to read
  // every update.
  EXPECT_NE(progress_script("x", {"t", false}).find("'off'"), std::string::npos);
}

}  // namespace
}  // namespace tw::update
