// Release archives: extracting a ZIP file into the update's temporary folder
// without letting any entry land outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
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

// Most bytes one archive may write in all: far above any installer, far
// below what fills a disk.
inline constexpr std::uint64_t max_extracted_bytes = 4ull * 1024 * 1024 * 1024;

// Extracts every entry of the ZIP archive in `data` into `folder`, which must
// exist (and be empty). All entries are checked before anything is written:
// symbolic links and other special files are refused along with the names
// check_entry_name refuses; so are two entries with the same path, or with
// paths (or folders on them) equal but for the case of ASCII letters, which
// Windows would write to one file, and a path that is a file in one entry and
// a folder in another. No file is opened twice, whatever else the file system
// folds together. The archive's declared sizes must add up to at most
// `max_total_bytes`, and extraction stops with an error once it has written
// more. Contents are checked against their CRC.
[[nodiscard]] Result<void> extract_zip(std::string_view data, const std::filesystem::path& folder,
                                       std::uint64_t max_total_bytes = max_extracted_bytes);

// extract_zip for an archive in a file, read from the file as needed rather
// than held in memory.
[[nodiscard]] Result<void> extract_zip_file(const std::filesystem::path& archive_file,
                                            const std::filesystem::path& folder,
                                            std::uint64_t max_total_bytes = max_extracted_bytes);

// extract_zip for an archive read through `read_at` (up to span.size() bytes
// from an offset; fewer only at the end), `size` bytes long: an archive in a
// file that is already open.
struct ArchiveReader {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> into)> read_at;
};
[[nodiscard]] Result<void> extract_zip_reader(const ArchiveReader& reader, const std::filesystem::path& folder,
                                              std::uint64_t max_total_bytes = max_extracted_bytes);

struct FoundInstaller {
  std::filesystem::path path;
  InstallerType type;
};

// The installer among the files directly in `folder`: the first whose
// extension is "exe" or "msi" (case-sensitive), in the order Windows lists a
// folder: by name with ASCII letters upper-cased, then ordinal (byte order).
[[nodiscard]] Result<FoundInstaller> find_installer(const std::filesystem::path& folder);

}  // namespace tw::update
