// UTF-8 text to a file-system path and back. On Windows a path made from a
// plain std::string would read it in the ANSI code page; going through
// std::u8string keeps every character on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::text {

[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

[[nodiscard]] inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tw::text
