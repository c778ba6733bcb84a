// Whether a test runs under wine rather than on Windows itself.
#pragma once

#include <windows.h>

namespace tw::test_support {

inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace tw::test_support
