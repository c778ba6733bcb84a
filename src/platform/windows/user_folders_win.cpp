#include <windows.h>

#include <shlobj.h>

#include <string>

#include "platform/user_folders.h"
#include "platform/windows/com_win.h"
#include "text/utf8_path.h"

namespace tw::platform {

std::optional<std::filesystem::path> user_cache_folder(std::string_view identifier) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  const windows::CoTaskString folder(raw);
  if (FAILED(hr) || !folder) return std::nullopt;
  return std::filesystem::path(folder.get()) / text::path_from_utf8(identifier);
}

}  // namespace tw::platform
