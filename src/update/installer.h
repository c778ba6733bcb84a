// What a downloaded release file is and how its installer is started.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/updater_settings.h"
#include "error.h"
#include "platform/process.h"

namespace tw::update {

// The kind of a release file, recognised from its first bytes.
enum class FileKind {
  executable,  // "MZ": an executable (NSIS-style) installer
  msi,         // D0 CF 11 E0 A1 B1 1A E1: a Windows Installer package
  zip,         // a ZIP archive holding one of the two
};

// Recognises the kind from the first bytes; anything else is an error.
[[nodiscard]] Result<FileKind> detect_file_kind(std::string_view data);

enum class InstallerType { executable, msi };

// "Tide-Wise-1.0.3-installer.exe" / ".msi": the name a bare installer file is saved under.
[[nodiscard]] std::string installer_file_name(std::string_view product_name, std::string_view version,
                                              InstallerType type);

// "Tide-Wise-1.0.3-updater-" followed by six letters or digits from `random_char`.
[[nodiscard]] std::string temp_folder_name(std::string_view product_name, std::string_view version,
                                           const std::function<char()>& random_char);

// One random letter or digit (A-Z, a-z, 0-9), from the system's secure source.
[[nodiscard]] char random_alphanumeric();

// One argument in the usual Windows command-line form: wrapped in double
// quotes when it is empty or holds a space, a tab or "/"; a double quote
// inside is preceded by a backslash, and backslashes before a double quote
// (or before the closing quote) are doubled.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The running program's arguments as the value of the installer's
// LAUNCHAPPARGS property: each in Windows command-line form, joined by
// single spaces, with every double quote doubled as a quoted Windows
// Installer property value needs.
[[nodiscard]] std::string launch_app_args_value(std::span<const std::string> program_arguments);

struct InstallerCommandInput {
  InstallerType type = InstallerType::executable;
  std::string installer_path;  // UTF-8
  config::InstallMode mode = config::InstallMode::passive;
  std::vector<std::string> installer_args;     // "installerArgs", passed as they are
  std::vector<std::string> program_arguments;  // the running program's, without its own path
  bool relaunch = true;                        // ask the installer to start the new version
  std::optional<std::string> system_root;      // value of SYSTEMROOT, if set
};

// The program to start and its parameters:
//   executable: the installer; mode switch ("/S" quiet, "/P" passive, none for
//     basicUi), "/UPDATE", with relaunch "/R" (not for basicUi), "/ARGS" and the
//     program's arguments (Windows-quoted), then the installer arguments.
//   msi: SYSTEMROOT\System32\msiexec.exe (or "msiexec.exe"); "/i", the quoted
//     package path, mode switch ("/qb+", "/quiet", "/passive"), "/promptrestart",
//     the installer arguments, with relaunch "AUTOLAUNCHAPP=True" and
//     LAUNCHAPPARGS="...".
// `windows_parameters` joins the parameters by single spaces exactly as above;
// `arguments` holds the same parameters unquoted, for systems that take an
// argument vector.
[[nodiscard]] platform::ProgramStart installer_command(const InstallerCommandInput& input);

}  // namespace tw::update
