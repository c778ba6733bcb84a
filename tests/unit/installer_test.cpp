/*
 * Checks the steps from downloaded bytes to a started installer: recognising the file kind, naming
 * the file and its folder, quoting arguments and building the command line. The quoting is tested
 * against split_windows_parameters, a parser written here, so that quoted text is both compared
 * literally and read back. The command tests then use the same parser to show that the program's
 * own arguments come through unchanged.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "update/installer.h"

namespace tw::update {
namespace {

using config::InstallMode;

// Splits a Windows parameter text the way the C runtime and
// CommandLineToArgvW do: 2n backslashes and a quote give n backslashes and
// toggle quoting, 2n+1 give n and a literal quote, others stay as they are.
std::vector<std::string> split_windows_parameters(std::string_view text) {
  // Each round of the outer loop skips blanks and reads one argument. Three backslashes and a
  // quote, as in a\\\"b, give one backslash and a literal quote: a\"b.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // Checked only after blanks are skipped, so trailing blanks do not produce an empty argument
    // at the end.
    if (i == text.size()) return out;
    std::string arg;
    bool quoted = false;
    for (; i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t')); ++i) {
      std::size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
      if (i < text.size() && text[i] == '"') {
        // Halving rounds down: 2 backslashes give 1 and 3 also give 1; the odd one left over is
        // what makes the quote literal.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2)
          arg += '"';
        else
          quoted = !quoted;
      } else {
        arg.append(backslashes, '\\');
        // The backslashes may have been the last characters, and text[i] must not be read past the
        // end.
        if (i == text.size()) break;
        if (!quoted && (text[i] == ' ' || text[i] == '\t')) break;
        arg += text[i];
      }
    }
    // Also reached with an empty arg: "" toggles quoting twice and adds no character, yet it
    // counts as an argument.
    out.push_back(arg);
  }
}

TEST(FileKind, RecognisedFromTheFirstBytes) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes that a plain C string would end at. The last row shows that a
  // zip signature is also accepted behind a leading "PK00".
  const std::pair<std::string, FileKind> known[] = {
      {"MZ\x90\x00"s, FileKind::executable},
      {"MZ"s, FileKind::executable},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00"s, FileKind::msi},
      {"PK\x03\x04rest"s, FileKind::zip},
      {"PK\x05\x06"s + std::string(18, '\0'), FileKind::zip},
      {"PK\x07\x08"s, FileKind::zip},
      {"PK00PK\x03\x04"s, FileKind::zip},
  };
  for (const auto& [bytes, kind] : known) {
    // Only the first bytes go into the trace, which keeps the long zip row readable.
    SCOPED_TRACE(bytes.substr(0, 4));
    auto detected = detect_file_kind(bytes);
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, kind);
  }
  // Near misses of the accepted signatures: cut short by one byte, in the wrong case, in the wrong
  // order, or with a different record behind "PK00".
  const std::string unknown[] = {""s,
                                 "M"s,
                                 "mz"s,
                                 "ZM"s,
                                 "\x7F"
                                 "ELF"s,
                                 "PK\x03"s,
                                 "PK00PK\x05\x06"s,
                                 "\xD0\xCF\x11\xE0\xA1\xB1\x1A"s,
                                 "#!/bin/sh\n"s,
                                 "PK\x01\x02"s};
  for (const auto& bytes : unknown) {
    SCOPED_TRACE(bytes);
    auto detected = detect_file_kind(bytes);
    ASSERT_FALSE(detected);
    EXPECT_NE(detected.error().message.find("invalid update file"), std::string::npos);
  }
}

TEST(Names, InstallerFileAndTemporaryFolder) {
  EXPECT_EQ(installer_file_name("Tide-Wise", "1.0.3", InstallerType::executable), "Tide-Wise-1.0.3-installer.exe");
  EXPECT_EQ(installer_file_name("Tide-Wise", "1.0.3-beta.1", InstallerType::msi),
            "Tide-Wise-1.0.3-beta.1-installer.msi");
  int n = 0;
  // The characters come from a callback, so the test can fix them: six draws from "abcdefgh" give
  // the suffix "abcdef".
  EXPECT_EQ(temp_folder_name("Tide-Wise", "1.0.3", [&] { return "abcdefgh"[n++]; }), "Tide-Wise-1.0.3-updater-abcdef");

  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    char c = random_alphanumeric();
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << int(c);
    seen.insert(c);
  }
  // 26 small letters, 26 capitals and 10 digits.
  EXPECT_EQ(seen.size(), 62u);  // 2000 draws miss one of 62 with probability below 1e-26
}

TEST(WindowsQuoting, UsualCommandLineForm) {
  // Quotes are put around an argument that is empty, holds a blank or begins with a slash; a
  // double quote inside an argument is escaped but does not by itself call for surrounding quotes.
  const std::pair<const char*, const char*> table[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"/flag", "\"/flag\""},
      {"--flag=1", "--flag=1"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\", "C:\\dir\\"},              // backslashes not before a quote stay single
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // before the closing quote they double
      {"a\\\"b", "a\\\\\\\"b"},
      {"x\\\\\" y", "\"x\\\\\\\\\\\" y\""},
  };
  for (const auto& [argument, quoted] : table) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(quote_windows_argument(argument), quoted);
    // Reading the quoted text back must give exactly one argument, equal to the original, even for
    // the empty one.
    EXPECT_EQ(split_windows_parameters(quoted), std::vector<std::string>{argument});
  }
}

TEST(InstallerCommand, BothKindsAndAllModes) {
  struct Row {
    const char* why;
    InstallerCommandInput input;
    const char* program;
    const char* parameters;
    std::vector<std::string> arguments;
  };
  const std::string exe =
      "C:\\Users\\me\\AppData\\Local\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.exe";
  const std::string msi = "C:\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.msi";
  // Each row lists the program, the parameter text for Windows and the same arguments as separate
  // strings. In the MSI rows the program's arguments travel inside one property: a b and c"d are
  // first quoted to "a b" c\"d, then each quote is doubled and the whole is enclosed, which gives
  // LAUNCHAPPARGS="""a b"" c\""d". The separate form keeps the text before that doubling.
  const Row rows[] = {
      {"this program: MZ file, passive, started without arguments",
       {InstallerType::executable, exe, InstallMode::passive, {}, {}, true, "C:\\Windows"},
       exe.c_str(),
       "/P /UPDATE /R /ARGS",
       {"/P", "/UPDATE", "/R", "/ARGS"}},
      {"an argument with a space is quoted after /ARGS",
       {InstallerType::executable, exe, InstallMode::passive, {}, {"--lang", "en GB"}, true, std::nullopt},
       exe.c_str(),
       "/P /UPDATE /R /ARGS --lang \"en GB\"",
       {"/P", "/UPDATE", "/R", "/ARGS", "--lang", "en GB"}},
      {"quiet, with installer arguments after the program's",
       {InstallerType::executable, exe, InstallMode::quiet, {"/D=C:\\Apps"}, {"x"}, true, std::nullopt},
       exe.c_str(),
       "/S /UPDATE /R /ARGS x /D=C:\\Apps",
       {"/S", "/UPDATE", "/R", "/ARGS", "x", "/D=C:\\Apps"}},
      {"basicUi: no mode switch and no /R",
       {InstallerType::executable, exe, InstallMode::basic_ui, {}, {}, true, std::nullopt},
       exe.c_str(),
       "/UPDATE /ARGS",
       {"/UPDATE", "/ARGS"}},
      {"without relaunch",
       {InstallerType::executable, exe, InstallMode::passive, {"/NCRC"}, {"ignored"}, false, std::nullopt},
       exe.c_str(),
       "/P /UPDATE /NCRC",
       {"/P", "/UPDATE", "/NCRC"}},
      {"msi, passive, SYSTEMROOT set, no arguments",
       {InstallerType::msi, msi, InstallMode::passive, {}, {}, true, "C:\\Windows"},
       "C:\\Windows\\System32\\msiexec.exe",
       "/i \"C:\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.msi\" /passive /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"",
       {"/i", msi, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}},
      {"msi, quiet, SYSTEMROOT unset",
       {InstallerType::msi, msi, InstallMode::quiet, {}, {}, true, std::nullopt},
       "msiexec.exe",
       "/i \"C:\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.msi\" /quiet /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"",
       {"/i", msi, "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}},
      {"msi, basicUi, installer and program arguments",
       {InstallerType::msi, msi, InstallMode::basic_ui, {"TARGETDIR=C:\\x"}, {"a b", "c\"d"}, true, "D:\\Win"},
       "D:\\Win\\System32\\msiexec.exe",
       "/i \"C:\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.msi\" /qb+ /promptrestart "
       "TARGETDIR=C:\\x AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"a b\"\" c\\\"\"d\"",
       {"/i", msi, "/qb+", "/promptrestart", "TARGETDIR=C:\\x", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"a b\" c\\\"d"}},
      {"msi without relaunch",
       {InstallerType::msi, msi, InstallMode::passive, {}, {"x"}, false, std::nullopt},
       "msiexec.exe",
       "/i \"C:\\Temp\\Tide-Wise-1.0.3-updater-Ab3dE9\\Tide-Wise-1.0.3-installer.msi\" /passive /promptrestart",
       {"/i", msi, "/passive", "/promptrestart"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The two forms are checked separately because the text carries quoting that the list must not
    // have.
    auto start = installer_command(row.input);
    EXPECT_EQ(start.program, row.program);
    EXPECT_EQ(start.windows_parameters, row.parameters);
    EXPECT_EQ(start.arguments, row.arguments);
  }
}

TEST(InstallerCommand, ProgramArgumentsSurviveTheWindowsCommandLine) {
  // Chosen for the hard cases of quoting: empty, a lone quote, a lone backslash, a backslash
  // before a quote, and one that ends just before the closing quote.
  const std::vector<std::string> arguments = {
      "", "a b", "\"", "\\", "x\\\"y", "C:\\dir with space\\", "/x", "--k=v", "tab\tin", "\\\\server\\share"};
  InstallerCommandInput input{
      InstallerType::executable, "C:\\i.exe", InstallMode::passive, {}, arguments, true, std::nullopt};
  auto parsed = split_windows_parameters(installer_command(input).windows_parameters);
  // The first four are /P, /UPDATE, /R and /ARGS; with the 10 arguments above, 14 are expected.
  // The size is asserted first because begin() + 4 would be invalid on a shorter list.
  ASSERT_EQ(parsed.size(), 4 + arguments.size());
  EXPECT_EQ(std::vector<std::string>(parsed.begin() + 4, parsed.end()), arguments);
}

}  // namespace
}  // namespace tw::update
