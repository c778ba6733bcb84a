// One instance per user on POSIX systems: an flock(2) on a file in the user's
// runtime folder says who is first; the first listens on a Unix socket beside
// it, where a later start asks it to raise its window. No session bus is
// needed (none runs under Xvfb in CI).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/file_descriptor.h"
#include "platform/single_instance.h"

namespace tw::platform {
namespace {

using posix::FileDescriptor;
namespace fs = std::filesystem;

constexpr std::string_view raise_request = "raise\n";
constexpr std::string_view raise_answer = "ok\n";
// How long a later start tries to reach the first: the first may still be
// between taking the lock and listening.
constexpr std::chrono::milliseconds hand_over_limit{10'000};
constexpr std::chrono::milliseconds retry_wait{100};
constexpr int answer_wait_ms = 3000;

// A folder only this user can enter.
bool is_private_folder(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The user's runtime folder (XDG_RUNTIME_DIR) when it is an absolute path to
// a private folder of this user; else a private folder of our own in /tmp.
std::optional<fs::path> runtime_folder(std::string_view identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && is_private_folder(runtime))
    return fs::path(runtime);
  fs::path own = fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(geteuid()));
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Made by someone else, or not private: not a place to meet.
  if (!is_private_folder(own)) return std::nullopt;
  return own;
}

bool fill_address(sockaddr_un& address, const fs::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `expected` arrived, something else did, or the wait ended.
bool read_exactly(int fd, std::string_view expected, int wait_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (got.size() < expected.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[16];
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, expected.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got == expected;
}

void serve_requests(int listener, std::function<void()> on_raise_request) {
  for (;;) {
    int raw = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(retry_wait);
      continue;
    }
    FileDescriptor peer(raw);
    if (!read_exactly(peer.get(), raise_request, answer_wait_ms)) continue;
    if (on_raise_request) on_raise_request();
    (void)write_all(peer.get(), raise_answer);
  }
}

// Listens at `path` and answers raise requests on a thread of its own, for
// the rest of the process.
Result<void> listen_for_later_starts(const fs::path& path, std::function<void()> on_raise_request) {
  sockaddr_un address;
  if (!fill_address(address, path)) return fail(ErrorKind::io, "the socket path \"" + path.string() + "\" is too long");
  int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return fail(ErrorKind::io, std::string("cannot make a socket: ") + std::strerror(errno));
  FileDescriptor listener(raw);
  // Only the holder of the lock gets here: a socket left by an ended process goes.
  (void)unlink(path.c_str());
  if (bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(raw, 8) != 0)
    return fail(ErrorKind::io, "cannot listen at \"" + path.string() + "\": " + std::strerror(errno));
  // The listener stays open, and answers, for the life of the process.
  std::thread(serve_requests, listener.release(), std::move(on_raise_request)).detach();
  return {};
}

// Asks the first instance to raise its window; true when it answered.
bool ask_to_raise(const fs::path& path) {
  sockaddr_un address;
  if (!fill_address(address, path)) return false;
  FileDescriptor peer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.get() < 0) return false;
  if (connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  return write_all(peer.get(), raise_request) && read_exactly(peer.get(), raise_answer, answer_wait_ms);
}

}  // namespace

Result<InstanceRole> claim_single_instance(std::string_view identifier, std::function<void()> on_raise_request) {
  auto folder = runtime_folder(identifier);
  if (!folder) return fail(ErrorKind::io, "no private runtime folder for the instance lock");
  const fs::path lock_path = *folder / (std::string(identifier) + ".lock");
  const fs::path socket_path = *folder / (std::string(identifier) + ".socket");

  int raw = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (raw < 0) return fail(ErrorKind::io, "cannot open \"" + lock_path.string() + "\": " + std::strerror(errno));
  // Held for the life of the process; the system lets go of it at the end.
  static std::optional<FileDescriptor> lock;
  FileDescriptor candidate(raw);

  const auto deadline = std::chrono::steady_clock::now() + hand_over_limit;
  for (;;) {
    if (flock(candidate.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.emplace(candidate.release());
      if (auto listening = listen_for_later_starts(socket_path, std::move(on_raise_request)); !listening)
        return std::unexpected(listening.error());
      return InstanceRole::first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(ErrorKind::io, "cannot lock \"" + lock_path.string() + "\": " + std::strerror(errno));
    if (ask_to_raise(socket_path)) return InstanceRole::handed_over;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ErrorKind::busy, "another instance runs but did not answer at \"" + socket_path.string() + "\"");
    std::this_thread::sleep_for(retry_wait);
  }
}

}  // namespace tw::platform
