// A folder of the program's own whose files other processes must not change
// under it (the update download): the folder is held for one process at a
// time, and nothing in it is ever opened through a link, as a pipe or a
// device, or in a way that can block. The back ends report what they find;
// what to do with a file that is not acceptable is the caller's decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace tw::platform {

// What the system says of an opened file, read from the open handle.
struct FileFacts {
  bool regular = false;        // a plain file: not a link, folder, pipe, device or reparse point
  bool owned_by_user = false;  // its owner is the user this process runs as
  std::uint64_t links = 0;     // how many names the file has
};

// Why a file with these facts must not be used, or nothing when it may: only
// a regular file of this user with a single name is accepted.
[[nodiscard]] std::optional<std::string> file_refusal(const FileFacts& facts);

enum class FileAccess {
  read,    // an existing file, for reading
  append,  // an existing file, for reading and writing at its end
  create,  // a new empty file, for reading and writing; fails when the name is taken
};

// A file opened in a held folder. Reads and writes go to this very file,
// whatever happens to its name meanwhile.
class PrivateFile {
 public:
  virtual ~PrivateFile() = default;
  // Reads up to into.size() bytes from `offset`; fewer only at the end.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) = 0;
  // Writes all of `bytes` at the end of the file.
  [[nodiscard]] virtual Result<void> append(std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
};

class PrivateFolder {
 public:
  virtual ~PrivateFolder() = default;
  [[nodiscard]] virtual const std::filesystem::path& path() const = 0;
  // Opens the file `name` (a plain name, no separator) without following a
  // link. Errors: not_found when nothing is there (read, append); busy when
  // the name is taken (create); malformed when what is there is not a file
  // file_refusal accepts (the entry is left as it is); io otherwise.
  [[nodiscard]] virtual Result<std::unique_ptr<PrivateFile>> open(std::string_view name, FileAccess access) = 0;
  // Removes whatever is at `name`: a link itself (never what it points to),
  // a folder with everything in it, a pipe, a file. Nothing there is success.
  [[nodiscard]] virtual Result<void> remove(std::string_view name) = 0;
  // Renames `from` to `to` within the folder, replacing a file at `to`.
  [[nodiscard]] virtual Result<void> rename(std::string_view from, std::string_view to) = 0;
  // Moves `file`, opened here as `name`, to `target` (a new name in another
  // folder of this user). It is this open file that ends up at `target`: a
  // move that would take another file (the name was replaced meanwhile) is
  // undone and fails. Across file systems the open file is copied.
  [[nodiscard]] virtual Result<void> move_out(PrivateFile& file, std::string_view name,
                                              const std::filesystem::path& target) = 0;
};

// Holds the folder at `path` for this process until the object is destroyed
// (or the process ends): another process asking for it meanwhile gets an
// error of kind busy at once, nothing waits. A missing folder is created
// owner-only. The folder must be a real folder of this user: a link (to a
// folder or not), a file or anything else at `path` is removed (a link
// itself, never what it points to) and a folder made in its place. The
// folder is made owner-only through its open handle, never by name.
[[nodiscard]] Result<std::unique_ptr<PrivateFolder>> hold_private_folder(const std::filesystem::path& path);

}  // namespace tw::platform
