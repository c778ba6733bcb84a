// Reading the files the tool works on and writing its results so that no
// reader ever sees half of one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "secret_bytes.h"

namespace tw::release {

// The whole file in memory.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The whole file in secret memory (a secret-key file). Files larger than
// `max_bytes` are refused.
[[nodiscard]] Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

enum class Existing {
  replace,  // an existing file at the path is replaced
  keep,     // an existing file is left alone and the write fails
};

struct FileToWrite {
  std::filesystem::path path;
  std::string_view data;
  mode_t mode;  // permission bits, less the umask
};

// Writes a set of files that belong together (a key pair) so that either all
// of them are in place or none changed: each is first written whole to a new
// file beside its path and flushed; only when every one is written are they
// moved into place. With Existing::replace, the files they replace are kept
// under a second name until all moves are done, and put back when one fails.
[[nodiscard]] Result<void> write_files_atomically(std::span<const FileToWrite> files, Existing existing);

// Writes `data` to a new file beside `path` (same folder, so the same file
// system), flushes it to the disk with the permission bits `mode` (less the
// umask), and then moves it to `path` in one step. Readers see the old file
// or the new one, never a part; on any failure the new file is removed.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                                 Existing existing);

}  // namespace tw::release
