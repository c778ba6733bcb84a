#include "platform/posix/file_descriptor.h"
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<void> write_file_atomically(const fs::path& path, std::string_view data, mode_t mode, Existing existing) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  int raw_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw_fd < 0)
    return fail(ErrorKind::io, "cannot create a file in " + in_quotes(folder) + ": " + std::strerror(errno));
  TemporaryFile temporary(name);
  FileDescriptor fd(raw_fd);
  if (auto written = write_all(fd.get(), data, path); !written) return written;
  if (::fchmod(fd.get(), mode & ~current_umask()) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
    return fail(ErrorKind::io, "cannot write " + in_quotes(path) + ": " + std::strerror(errno));

  if (existing == Existing::replace) {
    if (::rename(temporary.path().c_str(), path.c_str()) != 0)
      return fail(ErrorKind::io, "cannot move the new file to " + in_quotes(path) + ": " + std::strerror(errno));
  } else {
    // A hard link is made only where no file is: the existing one stays untouched.
    if (::link(temporary.path().c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return fail(ErrorKind::io, in_quotes(path) + " already exists");
      return fail(ErrorKind::io, "cannot create " + in_quotes(path) + ": " + std::strerror(errno));
    }
    ::unlink(temporary.path().c_str());
  }
  temporary.placed();
  // The new name itself must reach the disk too.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tw::release
