/*
 * Reads one registry value by opening its key, querying into a buffer that grows until the value
 * fits, and returning the type with the bytes. A failed system call becomes an Error that names
 * the key or value, and the key handle is owned from the moment it is open.
 */
#include "platform/windows/registry_win.h"

#include <string>

#include "platform/windows/handles_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform::windows {
namespace {

constexpr std::size_t first_buffer_bytes = 2048;

Error registry_error(LSTATUS status, std::string_view what, std::wstring_view name) {
  const auto code = static_cast<DWORD>(status);
  const ErrorKind kind =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::not_found : ErrorKind::io;
  return Error{kind, std::string(what) + " \"" + utf8_from_wide(name) + "\": " + system_error_text(code)};
}

}  // namespace

Result<RegistryValue> read_registry_value(HKEY root, std::wstring_view subkey, std::wstring_view value_name) {
  // The system calls need NUL-terminated names, which a string view does not promise, hence the
  // copies.
  const std::wstring key_name(subkey);
  const std::wstring name(value_name);

  HKEY opened = nullptr;
  LSTATUS status = RegOpenKeyExW(root, key_name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status, "cannot open registry key", subkey));
  const RegistryKey key(opened);  // closed on every path from here

  RegistryValue value;
  value.data.resize(first_buffer_bytes);
  for (;;) {
    DWORD type = REG_NONE;
    // `size` goes in as the buffer's capacity and comes back as the value's byte count, so it is
    // set anew on each round.
    auto size = static_cast<DWORD>(value.data.size());
    status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, value.data.data(), &size);
    if (status == ERROR_SUCCESS) {
      value.type = type;
      value.data.resize(size);
      return value;
    }
    if (status != ERROR_MORE_DATA)
      return std::unexpected(registry_error(status, "cannot read registry value", value_name));
    // Grow to the size the system reports (the value may also have grown
    // since); always by something, so that the loop makes progress.
    const std::size_t grown = size > value.data.size() ? size : value.data.size() * 2;
    // The capacity is passed as a DWORD, so a larger buffer size would be cut short by the cast
    // above.
    if (grown > MAXDWORD)
      return fail(ErrorKind::malformed, "registry value \"" + utf8_from_wide(value_name) + "\" is too large");
    value.data.resize(grown);
  }
}

}  // namespace tw::platform::windows
