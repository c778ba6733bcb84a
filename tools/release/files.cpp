#include "files.h"
#include "platform/posix/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tw::release {
namespace {

namespace fs = std::filesystem;

std::string in_quotes(const fs::path& path) { return "\"" + path.string() + "\""; }

using platform::posix::FileDescriptor;

// Removes the temporary file unless it was moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  std::string path_;
};

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::io, "cannot write " + in_quotes(path) + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

mode_t current_umask() {
  // The tool is single-threaded: reading the mask by setting it back is safe here.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": not a regular file");
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<SecretBytes> read_secret_file(const fs::path& path, std::size_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": not a regular file");
  auto data = SecretBytes::allocate(max_bytes + 1);
  if (!data) return std::unexpected(data.error());
  std::size_t length = 0;
  while (length <= max_bytes) {
    ssize_t n = ::read(fd.get(), data->data() + length, data->size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::io, "cannot read " + in_quotes(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > max_bytes) return fail(ErrorKind::malformed, in_quotes(path) + " is too large for a key file");
  data->shrink(length);
  return data;
}

namespace {

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// A new file beside `path` holding `data`, flushed, with the mode set.
Result<TemporaryFile> write_beside(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path folder = folder_of(path);
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  int raw_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw_fd < 0)
    return fail(ErrorKind::io, "cannot create a file in " + in_quotes(folder) + ": " + std::strerror(errno));
  TemporaryFile temporary(name);
  FileDescriptor fd(raw_fd);
  if (auto written = write_all(fd.get(), data, path); !written) return std::unexpected(written.error());
  if (::fchmod(fd.get(), mode & ~current_umask()) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
    return fail(ErrorKind::io, "cannot write " + in_quotes(path) + ": " + std::strerror(errno));
  return temporary;
}

// A second name (hard link) for the file at `path` (a symbolic link itself,
// not its target), or an empty name when there is no file. A link is made only where no file is, so a name drawn by
// mkostemp and removed again is taken only if it is still free.
Result<TemporaryFile> keep_previous(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TemporaryFile(std::string());
    return fail(ErrorKind::io, "cannot look at " + in_quotes(path) + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::io, "cannot replace " + in_quotes(path) + ": it is a folder");
  std::string name = (folder_of(path) / ("." + path.filename().string() + ".previous.XXXXXX")).string();
  int raw_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw_fd < 0)
    return fail(ErrorKind::io, "cannot create a file in " + in_quotes(folder_of(path)) + ": " + std::strerror(errno));
  FileDescriptor(raw_fd).close();
  ::unlink(name.c_str());
  if (::link(path.c_str(), name.c_str()) != 0)
    return fail(ErrorKind::io, "cannot keep the previous " + in_quotes(path) + ": " + std::strerror(errno));
  return TemporaryFile(std::move(name));
}

// Moves a written file to `path`: over an existing file (replace), or only where none is (keep).
Result<void> move_into_place(const std::string& temporary, const fs::path& path, Existing existing) {
  if (existing == Existing::replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      return fail(ErrorKind::io, "cannot move the new file to " + in_quotes(path) + ": " + std::strerror(errno));
    return {};
  }
  // A hard link is made only where no file is: the existing one stays untouched.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return fail(ErrorKind::io, in_quotes(path) + " already exists");
    return fail(ErrorKind::io, "cannot create " + in_quotes(path) + ": " + std::strerror(errno));
  }
  ::unlink(temporary.c_str());
  return {};
}

}  // namespace

Result<void> write_files_atomically(std::span<const FileToWrite> files, Existing existing) {
  std::vector<TemporaryFile> written;
  written.reserve(files.size());
  for (const auto& file : files) {
    auto temporary = write_beside(file.path, file.data, file.mode);
    if (!temporary) return std::unexpected(temporary.error());
    written.push_back(std::move(*temporary));
  }
  // Second names for the files about to be replaced: until every new file is
  // in place, each old one can be put back.
  std::vector<TemporaryFile> previous;
  previous.reserve(files.size());
  for (const auto& file : files) {
    // A single file needs no way back: its one move is the whole change.
    if (existing == Existing::keep || files.size() == 1) {
      previous.emplace_back(std::string());
      continue;
    }
    auto kept = keep_previous(file.path);
    if (!kept) return std::unexpected(kept.error());
    previous.push_back(std::move(*kept));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto moved = move_into_place(written[i].path(), files[i].path, existing); !moved) {
      // Undo the moves already made, last first: the old file back, or no file where there was none.
      for (std::size_t j = i; j-- > 0;) {
        if (!previous[j].path().empty() && ::rename(previous[j].path().c_str(), files[j].path.c_str()) == 0)
          previous[j].placed();
        else if (previous[j].path().empty())
          ::unlink(files[j].path.c_str());
      }
      return moved;
    }
    written[i].placed();
  }
  // The new names must reach the disk too; the second names go with `previous`.
  for (const auto& file : files) {
    FileDescriptor dir(::open(folder_of(file.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
  return {};
}

Result<void> write_file_atomically(const fs::path& path, std::string_view data, mode_t mode, Existing existing) {
  const FileToWrite file{path, data, mode};
  return write_files_atomically(std::span(&file, 1), existing);
}

}  // namespace tw::release
