// What every back end shares: download names, the window's keys and zoom
// steps, and the script a window keeps for one page.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "loading/load_tracker.h"
#include "webview/downloads.h"
#include "webview/shortcuts.h"

namespace tw::webview {
namespace {

using loading::KeptPageScript;

// Checks the shared window logic through tables of inputs and expected results, without a real
// window or folder. A suggested download name is reduced to one plain name, numbered when it is
// taken, and reserved through a callback that reports created, exists or failed; FakeFolder
// supplies that callback from a set of names. Key presses are mapped to commands, and zoom
// commands move a factor along fixed steps. The last test covers a script that is kept for one
// page address and handed out after that page has loaded.
TEST(DownloadName, OnlyAPlainNameOfTheSuggestionIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes.pdf", "notes.pdf"},
      {"Lesson 3 – Radar.pdf", "Lesson 3 – Radar.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\AppData\\evil.exe", "evil.exe"},
      {"a\nb\r\tc\x7f.txt", "abc.txt"},
      {"...", "download"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {"dir/", "download"},
      {" .hidden ", "hidden"},
  };
  for (const auto& [suggested, expected] : cases) EXPECT_EQ(download_file_name(suggested), expected) << suggested;

  // A long name is cut to 200 bytes, never inside a UTF-8 sequence.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "é";  // two bytes each
  EXPECT_EQ(download_file_name(long_name).size(), 200u);
  // The cut drops whole characters: 150 two-byte letters fit 200 bytes exactly as 100 letters, but
  // behind a one-byte "x" only 99 fit, 1 + 198 = 199, because byte 200 would be half a letter.
  EXPECT_EQ(download_file_name("x" + long_name).size(), 199u);
}

TEST(DownloadName, NumberedCandidatesKeepTheExtension) {
  // Number 0 is the name itself. The number goes before the last dot only, and a dot at the very
  // start does not begin an extension, so ".profile" gets its number at the end.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"notes.pdf", 0, "notes.pdf"},
      {"notes.pdf", 1, "notes (1).pdf"},
      {"notes.pdf", 12, "notes (12).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 2, "README (2)"},
      {".profile", 1, ".profile (1)"},
      {"Lesson 3.v2.pdf", 1, "Lesson 3.v2 (1).pdf"},
  };
  for (const auto& [name, n, expected] : cases) EXPECT_EQ(numbered_file_name(name, n), expected) << name << " " << n;
}

// A folder as a set of names; creating fails for a name it holds.
struct FakeFolder {
  std::set<std::string> names;
  std::vector<std::string> tried;
  bool broken = false;
  // The callback holds a pointer to this folder, so the folder must stay alive and in place while
  // the callback is used.
  CreateNewFile create() {
    return [this](const std::filesystem::path& path) {
      // Recorded before the outcome is decided, so that refused attempts are counted too.
      tried.push_back(path.filename().string());
      if (broken) return CreateOutcome::failed;
      // insert() tests and adds in one step and reports whether the name was new, much like an
      // exclusive create on a real file system.
      return names.insert(path.filename().string()).second ? CreateOutcome::created : CreateOutcome::exists;
    };
  }
};

TEST(DownloadName, TheReservedFileNeverHasTheNameOfAnExistingOne) {
  FakeFolder folder;
  folder.names = {"notes.pdf", "notes (1).pdf", "notes (3).pdf"};
  // Numbers 0 and 1 are taken and 2 is free; the later gap does not matter.
  auto first = reserve_download_file("/home/u/Downloads", "notes.pdf", folder.create());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::filesystem::path("/home/u/Downloads/notes (2).pdf"));
  // The suggestion is reduced to "notes.pdf" first. Number 2 now belongs to the first reservation
  // and 3 was there from the start, so the search ends at 4.
  auto second = reserve_download_file("/home/u/Downloads", "../notes.pdf", folder.create());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "notes (4).pdf");
  EXPECT_EQ(folder.names.size(), 5u);

  // A folder that refuses stops at once; a folder full of the name gives up.
  FakeFolder broken;
  broken.broken = true;
  EXPECT_FALSE(reserve_download_file("/x", "notes.pdf", broken.create()));
  // A failure other than "exists" would meet the next number as well, so no second name is tried.
  EXPECT_EQ(broken.tried.size(), 1u);
  FakeFolder full;
  // Takes every number the search may use, 0 up to download_name_candidates - 1, so it has to end
  // with an error.
  for (int n = 0; n < download_name_candidates; ++n) full.names.insert(numbered_file_name("a.txt", n));
  const auto none = reserve_download_file("/x", "a.txt", full.create());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::io);
  // The size is unchanged, so no name beyond the last candidate was created.
  EXPECT_EQ(full.names.size(), static_cast<std::size_t>(download_name_candidates));
}

TEST(WindowKeys, CommandsOfTheKeys) {
  struct Case {
    KeyPress key;
    WindowCommand command;
  };
  // The flags after the key are control, alt and shift, in that order, and those left out are
  // false. Shift makes no difference to Ctrl+R or Ctrl+plus, but Ctrl and Alt together give no
  // command, even for keys that have one with either alone.
  const Case cases[] = {
      {{Key::f5}, WindowCommand::reload},
      {{Key::f5, true}, WindowCommand::reload},
      {{Key::r, true}, WindowCommand::reload},
      {{Key::r, true, false, true}, WindowCommand::reload},
      {{Key::r}, WindowCommand::none},  // typing "r" in a page
      {{Key::plus, true}, WindowCommand::zoom_in},
      {{Key::plus, true, false, true}, WindowCommand::zoom_in},
      {{Key::minus, true}, WindowCommand::zoom_out},
      {{Key::zero, true}, WindowCommand::zoom_reset},
      {{Key::plus}, WindowCommand::none},
      {{Key::zero}, WindowCommand::none},
      {{Key::left, false, true}, WindowCommand::back},
      {{Key::right, false, true}, WindowCommand::forward},
      {{Key::left}, WindowCommand::none},  // moving the caret
      {{Key::left, true}, WindowCommand::none},
      {{Key::left, true, true}, WindowCommand::none},
      {{Key::r, true, true}, WindowCommand::none},
      {{Key::f5, false, true}, WindowCommand::none},
      {{Key::other, true}, WindowCommand::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.key.key) << " ctrl " << c.key.control << " alt " << c.key.alt
                                    << " shift " << c.key.shift);
    EXPECT_EQ(window_command(c.key), c.command);
  }
}

TEST(WindowKeys, ZoomMovesAlongTheStepsAndStopsAtTheEnds) {
  struct Case {
    WindowCommand command;
    double from, to;
  };
  // A factor that is almost a step counts as that step: 1.0999 goes on to 1.25, since moving to
  // 1.1 would look like a key press without effect. A factor between steps goes to the nearest one
  // in the chosen direction, so 1.05 becomes 1.1 or 1.0. Outside the range the result is the end
  // itself, even against the direction: zooming in from 9.0 gives 5.0. A command that is not a
  // zoom leaves the factor alone.
  const Case cases[] = {
      {WindowCommand::zoom_in, 1.0, 1.1},     {WindowCommand::zoom_in, 1.1, 1.25},
      {WindowCommand::zoom_in, 1.0999, 1.25},  // an engine's rounding of 1.1
      {WindowCommand::zoom_in, 1.05, 1.1},    {WindowCommand::zoom_in, 5.0, 5.0},
      {WindowCommand::zoom_in, 9.0, 5.0},     {WindowCommand::zoom_out, 1.0, 0.9},
      {WindowCommand::zoom_out, 0.25, 0.25},  {WindowCommand::zoom_out, 0.1, 0.25},
      {WindowCommand::zoom_out, 1.05, 1.0},   {WindowCommand::zoom_reset, 2.5, 1.0},
      {WindowCommand::reload, 1.5, 1.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(zoom_after(c.command, c.from), c.to) << c.from;
}

TEST(KeptPageScript, RunsAgainOnlyAfterALoadOfItsPage) {
  KeptPageScript kept;
  EXPECT_EQ(kept.after_load("tidewise://tidewise.localhost/updating.html"), std::nullopt);
  kept.keep("tidewise://tidewise.localhost/updating.html", "first");
  kept.keep("tidewise://tidewise.localhost/updating.html", "second");
  // There is one slot: the second keep() replaced the first script instead of queueing behind it.
  EXPECT_EQ(kept.after_load("tidewise://tidewise.localhost/updating.html"), "second");
  EXPECT_EQ(kept.after_load("tidewise://tidewise.localhost/index.html"), std::nullopt);
  // The whole address is compared, so a query string makes it another page.
  EXPECT_EQ(kept.after_load("tidewise://tidewise.localhost/updating.html?x"), std::nullopt);
}

}  // namespace
}  // namespace tw::webview
