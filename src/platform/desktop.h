// What the desktop gives the program besides its windows: the program's icon
// and the hand-off of an address to the system's default handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// A 32-bit RGBA image (red, green, blue, alpha bytes per pixel, rows top down).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The program's own icon as the window system's default window icon, or
// nothing when it cannot be loaded (start-up goes on without one).
[[nodiscard]] std::optional<RgbaImage> load_default_icon();

// Hands a web or mail address to the system's default handler, as data.
// The outcome is not reported: callers ignore it.
void open_externally(std::string_view url);

// Linux: the languages the user prefers, in order, as language tags
// ("en-GB", "de"); "en-US" when the system names none.
[[nodiscard]] std::vector<std::string> preferred_languages();

// Linux: the user's Downloads folder (XDG), else the home folder.
[[nodiscard]] std::filesystem::path downloads_folder();

}  // namespace tw::platform
