#include "webview/downloads.h"

#include <algorithm>

namespace tw::webview {
namespace {

constexpr std::size_t max_name_bytes = 200;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string download_file_name(std::string_view suggested) {
  // Only the last path element: a suggestion never picks the folder.
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  name.reserve(suggested.size());
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    name.push_back(c);
  }
  // No hidden file and no name of white space alone.
  const auto first = name.find_first_not_of(". \t");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.size() > max_name_bytes) {
    std::size_t cut = max_name_bytes;
    while (cut > 0 && is_continuation_byte(name[cut])) --cut;
    name.resize(cut);
  }
  if (name.empty()) return "download";
  return name;
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const auto dot = name.rfind('.');
  const std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  return std::string(name.substr(0, stem_end)) + " (" + std::to_string(n) + ")" + std::string(name.substr(stem_end));
}

Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder, std::string_view suggested,
                                                    const CreateNewFile& create_new) {
  if (!create_new) return fail(ErrorKind::invalid_argument, "no way to create the download's file");
  const std::string name = download_file_name(suggested);
  for (int n = 0; n < download_name_candidates; ++n) {
    std::filesystem::path path = folder / numbered_file_name(name, n);
    switch (create_new(path)) {
      case CreateOutcome::created:
        return path;
      case CreateOutcome::exists:
        continue;
      case CreateOutcome::failed:
        return fail(ErrorKind::io, "the download's file could not be created in " + folder.string());
    }
  }
  return fail(ErrorKind::io, "every name for \"" + name + "\" is taken in " + folder.string());
}

}  // namespace tw::webview
