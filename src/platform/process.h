// Starting another program (the update installer) and leaving it to run on
// its own after this process ends.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace tw::platform {

// One program start, in both forms a platform may need. The core builds it
// (update::installer_command); a back end uses the form its system takes.
struct ProgramStart {
  // Path of the program file (UTF-8), or a bare program name that the
  // system looks up itself (Windows: "msiexec.exe" when SYSTEMROOT is unset).
  std::string program;
  // The parameters as separate arguments, each exactly as the program is to
  // receive it (no quoting). POSIX back ends pass these as argv[1..].
  std::vector<std::string> arguments;
  // The same parameters as one Windows parameter text: already quoted where
  // needed and joined by single spaces. The Windows back end passes it
  // unchanged as the parameters of ShellExecuteW("open", program, ...).
  std::string windows_parameters;
};

// Starts the program without waiting for it and without a shell in between.
// Success means the system accepted the start; the program then runs on by
// itself, also after this process has ended. A refusal is an error whose
// message says why (file not found, access denied, not executable, ...).
[[nodiscard]] Result<void> start_program(const ProgramStart& start);

}  // namespace tw::platform
