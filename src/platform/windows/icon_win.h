// The program's icon on Windows: icon group 32512 of the program file, read
// into RGBA pixels, and RGBA pixels made into an icon for a window class.
#pragma once

#include <windows.h>

#include <optional>

#include "platform/desktop.h"
#include "platform/windows/handles_win.h"

namespace tw::platform::windows {

// Resource identifier of the program's icon group (cmake/windows/tide-wise.rc).
inline constexpr int program_icon_group = 32512;

// Loads an icon group of `module` at `width` × `height` pixels; null when the
// group does not exist or cannot be loaded.
[[nodiscard]] IconHandle load_icon_group(HMODULE module, int resource_id, int width, int height);

// The RGBA pixels of an icon at its own size (alpha from the mask when the
// icon carries none). Nothing when the icon has no colour bitmap or its
// bitmaps cannot be read.
[[nodiscard]] std::optional<RgbaImage> rgba_from_icon(HICON icon);

// An icon with these pixels; null when the image is malformed or the system
// refuses.
[[nodiscard]] IconHandle icon_from_rgba(const RgbaImage& image);

}  // namespace tw::platform::windows
