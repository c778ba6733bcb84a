#include "platform/posix/device_identity_posix.h"
#include "platform/posix/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "build_settings.h"
#include "device/device_id.h"
#include "platform/device_identity.h"

namespace tw::platform {
namespace posix {
namespace {

// A machine-id is 32 hex digits and a line feed; anything far larger is not one.
constexpr std::size_t max_identity_bytes = 4096;

}  // namespace

std::optional<std::string> device_id_from_file(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hang start-up
  // before it is refused as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string content(max_identity_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_identity_bytes) return std::nullopt;
  content.resize(filled);
  return device::device_id_from_text(content, build::device_hash_prefix_linux);
}

}  // namespace posix

std::optional<std::string> device_id() { return posix::device_id_from_file(posix::machine_id_path); }

}  // namespace tw::platform
