// The desktop's services through GLib: the hand-off to the default handler,
// the user's languages and Downloads folder.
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

std::vector<std::string> preferred_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    std::string tag = *name;
    if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
    for (auto& c : tag)
      if (c == '_') c = '-';
    tags.push_back(tag);
  }
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

std::filesystem::path downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder && folder[0] == '/' ? std::filesystem::path(folder) : std::filesystem::path(g_get_home_dir());
}

}  // namespace tw::platform
