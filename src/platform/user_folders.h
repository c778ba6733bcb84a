// Folders of the user's profile that the program keeps files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tw::platform {

// The user's folder for this application's cached files: "<identifier>" in
// the user's cache folder (XDG_CACHE_HOME, else ~/.cache, on Linux; the
// local application data folder on Windows). Nothing when the system names
// no such folder. The folder itself is not created.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_folder(std::string_view identifier);

}  // namespace tw::platform
