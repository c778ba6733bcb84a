// The machine identity on Windows: the MachineGuid value that Windows keeps
// under HKEY_LOCAL_MACHINE, read in the 64-bit view (a 32-bit process would
// otherwise see the redirected view), hashed by the portable device code.
#include "build_settings.h"
#include "device/device_id.h"
#include "platform/device_identity.h"
#include "platform/windows/registry_win.h"

namespace tw::platform {

std::optional<std::string> device_id() {
  auto value = windows::read_registry_value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (!value) return std::nullopt;
  return device::device_id_from_registry_value(value->type, value->data, build::device_hash_prefix_windows);
}

}  // namespace tw::platform
