// Starting the installer through the Windows shell, and the two facts of the
// system the update needs for it: an environment variable (SYSTEMROOT, where
// the Windows Installer program lives) and the user's temporary directory.
// start_program itself is declared in platform/process.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tw::platform::windows {

// The error for a ShellExecuteW result of 32 or less: what the shell says
// went wrong (out of memory or resources, file or path not found, access
// denied, sharing violation, no application associated, DDE failure, DLL not
// found), or the raw result code for any other value.
[[nodiscard]] Error shell_execute_error(std::intptr_t result);

// The value of an environment variable of this process as UTF-8; nothing when
// it is not set (or the name is empty, holds "=" or a NUL, or is not UTF-8).
// A variable set to the empty text yields the empty text.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// The user's temporary directory as GetTempPathW gives it (from TMP, TEMP,
// USERPROFILE or the Windows folder, in that order of preference).
[[nodiscard]] Result<std::filesystem::path> temporary_directory();

}  // namespace tw::platform::windows
