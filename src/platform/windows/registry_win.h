// Reading one registry value as the system stores it: its type and its raw
// bytes, with no conversion. What the bytes mean is decided by the caller
// (device/device_id.h for the machine identity).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::platform::windows {

struct RegistryValue {
  DWORD type = REG_NONE;           // REG_SZ, REG_MULTI_SZ, REG_DWORD, ...
  std::vector<std::uint8_t> data;  // exactly the bytes stored, of any length
};

// Opens `subkey` under `root` for reading in the 64-bit registry view
// (KEY_READ | KEY_WOW64_64KEY, whatever the bitness of the process) and reads
// `value_name` (empty: the key's default value). A missing key or value is a
// not_found error; any other refusal an io error.
[[nodiscard]] Result<RegistryValue> read_registry_value(HKEY root, std::wstring_view subkey,
                                                        std::wstring_view value_name);

}  // namespace tw::platform::windows
