#include <gio/gio.h>

#include <string>

#include "platform/desktop.h"

namespace tw::platform {

void open_externally(std::string_view url) {
  // The address travels as data to the desktop's default handler; no command line is built.
  GError* error = nullptr;
  const std::string text(url);
  g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
  if (error) g_error_free(error);
}

}  // namespace tw::platform
