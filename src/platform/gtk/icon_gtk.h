// The program's icon in GTK.
#pragma once

#include "platform/desktop.h"

namespace tw::platform::gtk {

// Makes the image GTK's default icon of every window; nothing when it is not
// a whole RGBA image.
void set_default_window_icon(const RgbaImage& image);

}  // namespace tw::platform::gtk
