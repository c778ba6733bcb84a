// A stand-in installer: records the command line it was started with, its
// arguments as the system splits them, then a line "--" and the arguments
// that main() received, one per line, in the file named by
// TW_RECORD_COMMAND_LINE. It carries the program's manifest, so main()'s
// arguments are UTF-8 as the program's own are.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  wchar_t target[MAX_PATH * 2];
  const DWORD length = GetEnvironmentVariableW(L"TW_RECORD_COMMAND_LINE", target, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return 2;

  const wchar_t* command_line = GetCommandLineW();
  std::string record = utf8(command_line) + "\n";
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(command_line, &count);
  for (int i = 1; arguments && i < count; ++i) record += utf8(arguments[i]) + "\n";
  LocalFree(arguments);
  record += "--\n";
  for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";

  // Written aside and renamed, so that a reader never sees half a record.
  const std::wstring partial = std::wstring(target) + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || !MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
