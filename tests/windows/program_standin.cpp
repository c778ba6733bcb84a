// A stand-in for the installed program in the setup program's tests. Each run
// appends "start" and its arguments (as the system splits the command line,
// tab-separated) to the file named by TW_STANDIN_LOG; with TW_STANDIN_HOLD_MS
// set it then stays that many milliseconds and appends "end" before exiting,
// so a test can tell whether the setup program waited for it.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

bool append(const wchar_t* path, const std::string& line) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == line.size();
}

}  // namespace

int main() {
  wchar_t log[MAX_PATH * 2];
  const DWORD length = GetEnvironmentVariableW(L"TW_STANDIN_LOG", log, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return 2;

  std::string line = "start";
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; arguments && i < count; ++i) line += "\t" + utf8(arguments[i]);
  LocalFree(arguments);
  if (!append(log, line + "\n")) return 3;

  wchar_t hold[32];
  const DWORD hold_length = GetEnvironmentVariableW(L"TW_STANDIN_HOLD_MS", hold, 32);
  if (hold_length > 0 && hold_length < 32) {
    Sleep(static_cast<DWORD>(std::wcstoul(hold, nullptr, 10)));
    if (!append(log, "end\n")) return 3;
  }
  return 0;
}
