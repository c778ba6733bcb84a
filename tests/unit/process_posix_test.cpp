// Starting the installer on Linux: a real program, its arguments passed one
// by one, never through a shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "test_support.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Starts real programs from a work folder of the test's own and checks what reaches them, or which
// error comes back. In the first test a script reports its arguments, process id and session
// through a FIFO, which must exist before the script starts. The second goes through paths that
// cannot be started and looks for the telling part of each message.
class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override { work_ = test::make_work_dir("process"); }
  fs::path program(const std::string& name, const std::string& content, fs::perms perms) {
    fs::path path = work_ / name;
    test::write_file(path, content);
    fs::permissions(path, perms);
    return path;
  }
  fs::path work_;
};

TEST_F(ProcessStart, ArgumentsArriveExactlyAsGiven) {
  fs::path fifo = work_ / "record";
  test::make_fifo(fifo);
  fs::path script =
      program("Tide-Wise-1.0.3-installer.exe", test::argument_recorder_script(fifo), fs::perms::owner_all);
  // Each entry would be split, dropped, expanded or run if a shell saw it; the empty string and
  // the line break are the easiest to lose.
  const std::vector<std::string> arguments = {
      "/P",   "/UPDATE",     "/R", "/ARGS",       "two words", "", "\"quoted\"", "$(touch pwned)", "; touch pwned",
      "`id`", "line\nbreak", "*",  "back\\slash", "--x='y'"};
  auto started = start_program(ProgramStart{script.string(), arguments, "ignored on this system"});
  ASSERT_TRUE(started) << started.error().message;
  auto run = test::parse_recorded_run(test::read_fifo(fifo));
  EXPECT_EQ(run.arguments, arguments);
  // Its own session, so that signals meant for this one do not reach it.
  EXPECT_EQ(run.session, run.pid);
  EXPECT_NE(run.session, static_cast<long>(getsid(0)));
  // A shell would run touch in its current folder, so both folders it could have been are checked.
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(ProcessStart, RefusalsAreErrors) {
  struct Row {
    const char* why;
    fs::path program;
    const char* message_part;
  };
  // program() writes its files while the table is built. The script in plain.exe would run if it
  // had the execute bit, so only the permission can stop it; win.exe has the bit, so only its
  // content can.
  const Row rows[] = {
      {"missing file", work_ / "missing.exe", "not found"},
      {"missing folder", work_ / "no-such-dir" / "x.exe", "not found"},
      {"not executable", program("plain.exe", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write),
       "denied"},
      {"a Windows executable", program("win.exe", "MZ\x90\x00\x03", fs::perms::owner_all), "not a program"},
      {"a folder", work_, "denied"},
      {"empty path", fs::path(), "no program"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto started = start_program(ProgramStart{row.program.string(), {"/P"}, "/P"});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find(row.message_part), std::string::npos) << started.error().message;
  }
}

}  // namespace
}  // namespace tw::platform
