#include "platform/user_folders.h"

#include <cstdlib>
#include <string>

namespace tw::platform {

std::optional<std::filesystem::path> user_cache_folder(std::string_view identifier) {
  // XDG: a relative XDG_CACHE_HOME is invalid and must be ignored.
  std::filesystem::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier);
}

}  // namespace tw::platform
