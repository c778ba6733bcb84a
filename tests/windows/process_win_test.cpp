// Starting the installer through the shell: a stand-in program of ours
// records the command line it receives.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/process_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

fs::path own_directory() {
  // Twice MAX_PATH leaves room for a deep build folder, and the zeroed buffer keeps the text
  // terminated.
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return fs::path(path).parent_path();
}

struct Recorded {
  std::string command_line;
  std::vector<std::string> arguments;       // as CommandLineToArgvW splits the command line
  std::vector<std::string> main_arguments;  // as main() received them
};

class StartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = own_directory() / ("start-program-" + std::to_string(GetCurrentProcessId()));
    // A process id can be reused, so a folder left by an earlier run may already exist. An old
    // record in it would pass for the result of a new start.
    fs::remove_all(work_);
    fs::create_directories(work_);
    record_ = work_ / "record.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"TW_RECORD_COMMAND_LINE", record_.c_str()));
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a started program that still has a file
    // open cannot turn clean-up into a failure.
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  static fs::path stand_in() { return own_directory() / "record_command_line.exe"; }

  // What the stand-in recorded, waiting (a bounded while) for it to appear.
  std::optional<Recorded> wait_for_record() const {
    // The start call does not wait for the program to finish, so the record appears some time
    // later. 600 rounds of 50 ms allow about thirty seconds.
    for (int waited = 0; waited < 600 && !fs::exists(record_); ++waited) Sleep(50);
    std::ifstream in(record_, std::ios::binary);
    if (!in) return std::nullopt;
    Recorded recorded;
    std::getline(in, recorded.command_line);
    // Points at the list being filled. Lines go to the first list until a line "--" switches to
    // the second, so no case may use "--" itself as an argument, nor one with a line break in it.
    auto* list = &recorded.arguments;
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        list = &recorded.main_arguments;
      else
        list->push_back(line);
    }
    return recorded;
  }

  fs::path work_;
  fs::path record_;
};

TEST_F(StartProgram, TheInstallerReceivesExactlyTheParameterText) {
  struct Case {
    const char* parameters;
    std::vector<std::string> arguments;
  };
  // The quoting follows the usual Windows rules. In the third case \" inside quotes yields a plain
  // quote, giving x"y. The two backslashes before a closing quote yield one, giving a folder that
  // ends in a backslash, and "" yields an argument that is empty but still counted. The last case
  // checks that text outside ASCII survives the way from UTF-8 to wide characters and back.
  const Case cases[] = {
      // What the update gives an executable installer when the program ran without arguments.
      {"/P /UPDATE /R /ARGS", {"/P", "/UPDATE", "/R", "/ARGS"}},
      // A program argument with a space arrives quoted, and whole.
      {"/P /UPDATE /R /ARGS \"a b\"", {"/P", "/UPDATE", "/R", "/ARGS", "a b"}},
      {"/S /UPDATE /R /ARGS \"x\\\"y\" \"C:\\dir with space\\\\\" \"\"",
       {"/S", "/UPDATE", "/R", "/ARGS", "x\"y", "C:\\dir with space\\", ""}},
      {"/UPDATE /ARGS \xc3\xa9t\xc3\xa9", {"/UPDATE", "/ARGS", "\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    // Without this, the wait would find the record of the previous case at once and compare it
    // with the wrong arguments.
    fs::remove(record_);
    ProgramStart start;
    start.program = windows::utf8_from_wide(stand_in().wstring());
    start.windows_parameters = c.parameters;
    auto started = start_program(start);
    ASSERT_TRUE(started) << started.error().message;
    auto recorded = wait_for_record();
    ASSERT_TRUE(recorded) << "the stand-in left no record";
    // Both splits must agree with the table. The whole command line is printed on failure, since a
    // quoting mistake is easiest to see there.
    EXPECT_EQ(recorded->arguments, c.arguments) << recorded->command_line;
    EXPECT_EQ(recorded->main_arguments, c.arguments) << recorded->command_line;
    // The parameter text follows the program's own name unchanged.
    const std::string tail = std::string(" ") + c.parameters;
    // Checked first because the subtraction below is unsigned and would wrap round for a shorter
    // command line.
    ASSERT_GE(recorded->command_line.size(), tail.size());
    EXPECT_EQ(recorded->command_line.substr(recorded->command_line.size() - tail.size()), tail)
        << recorded->command_line;
  }
}

TEST_F(StartProgram, NoParametersGiveNoArguments) {
  ProgramStart start;
  start.program = windows::utf8_from_wide(stand_in().wstring());
  ASSERT_TRUE(start_program(start));
  auto recorded = wait_for_record();
  ASSERT_TRUE(recorded);
  // The program's own name is not part of the recorded arguments, so an empty list means that
  // nothing at all was added after it.
  EXPECT_TRUE(recorded->arguments.empty());
}

TEST_F(StartProgram, AProgramInAFolderWithSpacesStarts) {
  // The user's temporary directory often has a space in it ("C:\Users\Ann Lee\...").
  const fs::path folder = work_ / "Tide-Wise 1.0.3-updater-ab12CD";
  fs::create_directories(folder);
  const fs::path installer = folder / "Tide-Wise-1.0.3-installer.exe";
  // A copy under the installer's name is started. It inherits the same environment and so writes
  // to the same record file as the original would.
  fs::copy_file(stand_in(), installer);
  ProgramStart start;
  start.program = windows::utf8_from_wide(installer.wstring());
  start.windows_parameters = "/P /UPDATE /R /ARGS";
  auto started = start_program(start);
  ASSERT_TRUE(started) << started.error().message;
  auto recorded = wait_for_record();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
}

TEST_F(StartProgram, RefusalsAreErrorsThatSayWhy) {
  // The extension is made up so that no application is registered for it. The file has to exist,
  // or the answer would be "not found" instead.
  const fs::path unassociated = work_ / "installer.tidewise-unknown";
  std::ofstream(unassociated) << "not a program";
  struct Case {
    const char* what;
    std::string program;
    std::string parameters;
    ErrorKind kind;
    std::string says;
  };
  const Case cases[] = {
      {"no such file", windows::utf8_from_wide((work_ / "missing.exe").wstring()), "/P", ErrorKind::not_found,
       "file or path not found"},
      {"no such folder", windows::utf8_from_wide((work_ / "none" / "missing.exe").wstring()), "/P",
       ErrorKind::not_found, "file or path not found"},
      {"no application for the file", windows::utf8_from_wide(unassociated.wstring()), "", ErrorKind::unsupported,
       "no application is associated"},
      {"empty program", "", "/P", ErrorKind::invalid_argument, "no program"},
      {"program not UTF-8", "C:\\\xff.exe", "", ErrorKind::invalid_argument, "not UTF-8"},
      {"program with NUL", std::string("C:\\a.exe\0b", 10), "", ErrorKind::invalid_argument, "NUL"},
      {"parameters not UTF-8", windows::utf8_from_wide(stand_in().wstring()), "/P \xc3", ErrorKind::invalid_argument,
       "parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramStart start;
    start.program = c.program;
    start.windows_parameters = c.parameters;
    auto started = start_program(start);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    // Only a telling part of the message is looked for, so the wording around it can change
    // without breaking the test.
    EXPECT_NE(started.error().message.find(c.says), std::string::npos) << started.error().message;
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST(ShellExecuteError, EachResultCodeHasItsText) {
  struct Case {
    // ShellExecuteW returns its result as a handle that is really a number, where values above 32
    // mean success. The type is therefore as wide as a pointer and signed, so that even -5 is
    // reported as it is.
    std::intptr_t code;
    const char* text;
  };
  // Several codes share one text where the difference would not help the user. Codes without a
  // text of their own fall back to their number, so no failure is reported without a trace of its
  // cause.
  const Case cases[] = {
      {0, "out of memory or resources"},
      {SE_ERR_OOM, "out of memory or resources"},
      {SE_ERR_FNF, "file or path not found"},
      {SE_ERR_PNF, "file or path not found"},
      {SE_ERR_ACCESSDENIED, "access denied"},
      {SE_ERR_SHARE, "sharing violation"},
      {SE_ERR_ASSOCINCOMPLETE, "no application is associated with the file"},
      {SE_ERR_NOASSOC, "no application is associated with the file"},
      {SE_ERR_DDEBUSY, "the DDE transaction failed"},
      {SE_ERR_DDEFAIL, "the DDE transaction failed"},
      {SE_ERR_DDETIMEOUT, "the DDE transaction failed"},
      {SE_ERR_DLLNOTFOUND, "a DLL was not found"},
      {ERROR_BAD_FORMAT, "ShellExecuteW returned 11"},
      {1, "ShellExecuteW returned 1"},
      {-5, "ShellExecuteW returned -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(windows::shell_execute_error(c.code).message,
              std::string("the shell could not start the installer: ") + c.text);
  }
}

TEST(Environment, VariablesReadAsUtf8AndUnsetOnesGiveNothing) {
  // In UTF-8 the first letter outside ASCII takes two bytes, c3 a4, and the second takes three, e4
  // b8 ad, so a conversion through a narrow code page would show up here.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TW_TEST_VALUE", L"C:\\V\u00e4lue \u4e2d"));
  EXPECT_EQ(windows::environment_variable("TW_TEST_VALUE"), "C:\\V\xc3\xa4lue \xe4\xb8\xad");
  // Names are not case-sensitive on Windows.
  EXPECT_EQ(windows::environment_variable("tw_test_value"), "C:\\V\xc3\xa4lue \xe4\xb8\xad");
  // 5000 characters are far more than a path-sized buffer holds, so the value must be read at its
  // full length and not cut off or reported as unset.
  const std::wstring long_value(5000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"TW_TEST_VALUE", long_value.c_str()));
  EXPECT_EQ(windows::environment_variable("TW_TEST_VALUE"), std::string(5000, 'x'));
  // An empty value and an unset one must stay distinct. Windows returns length 0 for both, and
  // only the last error tells them apart. Passing nullptr below removes the variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TW_TEST_VALUE", L""));
  EXPECT_EQ(windows::environment_variable("TW_TEST_VALUE"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"TW_TEST_VALUE", nullptr));
  EXPECT_EQ(windows::environment_variable("TW_TEST_VALUE"), std::nullopt);
  // None of these can name a variable: one is empty, one contains the separator '=', and one is
  // not UTF-8. They give nothing, just as an unset name does.
  for (const char* name : {"", "A=B", "\xff"}) EXPECT_EQ(windows::environment_variable(name), std::nullopt);
  // The length of 5 takes in the NUL and the X behind it. The name must be refused whole and not
  // looked up as the part before the NUL.
  EXPECT_EQ(windows::environment_variable(std::string_view("TW_\0X", 5)), std::nullopt);
}

TEST(Environment, SystemRootNamesTheWindowsFolder) {
  auto root = windows::environment_variable("SYSTEMROOT");
  ASSERT_TRUE(root);
  wchar_t windows_dir[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows_dir, MAX_PATH), 0u);
  // The two sources may write the folder in different case, so the comparison ignores case. The
  // lengths of -1 mean that both strings end at their NUL.
  EXPECT_EQ(CompareStringOrdinal(windows::wide_from_utf8(*root)->c_str(), -1, windows_dir, -1, TRUE), CSTR_EQUAL)
      << *root;
}

TEST(TemporaryDirectory, FollowsTmpAndExists) {
  auto temp = windows::temporary_directory();
  ASSERT_TRUE(temp) << temp.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(*temp)) << temp->string();

  const fs::path chosen = own_directory() / ("temp dir \u00e9 " + std::to_string(GetCurrentProcessId()));
  fs::create_directories(chosen);
  wchar_t saved[MAX_PATH * 2] = {};
  // A length of 0 means TMP was not set. That is remembered so that the variable can be removed
  // again and not left behind as an empty one.
  const DWORD saved_length = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH * 2);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", chosen.c_str()));
  auto followed = windows::temporary_directory();
  // Restored before any assertion, because a failing ASSERT returns at once and would leave later
  // tests in this process with a TMP that names a deleted folder.
  SetEnvironmentVariableW(L"TMP", saved_length ? saved : nullptr);
  fs::remove_all(chosen);
  ASSERT_TRUE(followed);
  // GetTempPathW ends the folder with a backslash.
  EXPECT_EQ(followed->wstring(), chosen.wstring() + L"\\");
}

}  // namespace
}  // namespace tw::platform
