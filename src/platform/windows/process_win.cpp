// Starting the installer with ShellExecuteW, the environment and the
// temporary directory on Windows.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/com_win.h"
#include "platform/windows/process_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform {
namespace windows {
namespace {

constexpr std::intptr_t shell_success_above = 32;

bool holds_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

}  // namespace

Error shell_execute_error(std::intptr_t result) {
  const auto error = [](ErrorKind kind, std::string_view why) {
    return Error{kind, "the shell could not start the installer: " + std::string(why)};
  };
  switch (result) {
    case 0:
    case SE_ERR_OOM:
      return error(ErrorKind::io, "out of memory or resources");
    case ERROR_FILE_NOT_FOUND:  // the same value as SE_ERR_FNF
    case ERROR_PATH_NOT_FOUND:  // SE_ERR_PNF
      return error(ErrorKind::not_found, "file or path not found");
    case SE_ERR_ACCESSDENIED:
      return error(ErrorKind::io, "access denied");
    case SE_ERR_SHARE:
      return error(ErrorKind::io, "sharing violation");
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return error(ErrorKind::unsupported, "no application is associated with the file");
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDETIMEOUT:
      return error(ErrorKind::io, "the DDE transaction failed");
    case SE_ERR_DLLNOTFOUND:
      return error(ErrorKind::not_found, "a DLL was not found");
    default:
      break;
  }
  return error(ErrorKind::io, "ShellExecuteW returned " + std::to_string(result));
}

std::optional<std::string> environment_variable(std::string_view name) {
  const auto wide_name = wide_from_utf8(name);
  if (!wide_name || wide_name->empty() || holds_nul(*wide_name) || wide_name->find(L'=') != std::wstring::npos)
    return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // 0 is also the length of a value that is set but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return utf8_from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(length);  // the size needed, terminating NUL included
  }
}

Result<std::filesystem::path> temporary_directory() {
  // GetTempPathW documents MAX_PATH + 1 as always enough; a longer answer is
  // asked for again at its size.
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return fail(ErrorKind::io, "GetTempPathW: " + system_error_text(GetLastError()));
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(length + 1);
  }
}

}  // namespace windows

Result<void> start_program(const ProgramStart& start) {
  if (start.program.empty()) return fail(ErrorKind::invalid_argument, "no program to start");
  const auto program = windows::wide_from_utf8(start.program);
  const auto parameters = windows::wide_from_utf8(start.windows_parameters);
  if (!program || windows::holds_nul(*program))
    return fail(ErrorKind::invalid_argument, "the program path is not UTF-8 text without NUL");
  if (!parameters || windows::holds_nul(*parameters))
    return fail(ErrorKind::invalid_argument, "the installer parameters are not UTF-8 text without NUL");

  const windows::ComApartment com(windows::shell_apartment);
  // "open", no working directory, SW_SHOW; the parameter text goes to the
  // program as its command line, exactly as the caller quoted it.
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", program->c_str(),
                                         parameters->empty() ? nullptr : parameters->c_str(), nullptr, SW_SHOW);
  const auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > windows::shell_success_above) return {};
  return std::unexpected(windows::shell_execute_error(code));
}

}  // namespace tw::platform
