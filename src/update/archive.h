// Release archives: extracting a ZIP file into the update's temporary folder
// without letting any entry land outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "update/installer.h"

namespace tw::update {

// Accepts an entry name only if it stays inside the folder it is extracted
// to on every system: not empty, relative (no leading "/"), no backslash, no
// ":" (drive letters, alternate streams), and no path component made only of
// dots and spaces ("..", and what Windows would shorten to it).
[[nodiscard]] Result<void> check_entry_name(std::string_view name);

// Extracts every entry of the ZIP archive in `data` into `folder`, which must
// exist. All entry names and kinds are checked before anything is written:
// symbolic links and other special files are refused along with the names
// check_entry_name refuses. Contents are checked against their CRC.
[[nodiscard]] Result<void> extract_zip(std::string_view data, const std::filesystem::path& folder);

// extract_zip for an archive in a file, read from the file as needed rather
// than held in memory.
[[nodiscard]] Result<void> extract_zip_file(const std::filesystem::path& archive_file,
                                            const std::filesystem::path& folder);

struct FoundInstaller {
  std::filesystem::path path;
  InstallerType type;
};

// The installer among the files directly in `folder`: the first, by name in
// byte order, whose extension is "exe" or "msi" (case-sensitive).
[[nodiscard]] Result<FoundInstaller> find_installer(const std::filesystem::path& folder);

// UTF-8 text to a path and back; on Windows a plain std::string would be
// read in the ANSI code page instead.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tw::update
