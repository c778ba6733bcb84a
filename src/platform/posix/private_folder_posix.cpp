// The held folder on POSIX systems: the folder is opened without following a
// link and locked with flock(2) on that open folder; every file in it is
// reached through the folder's descriptor (openat and friends), so neither a
// link at the folder's path nor one inside it leads anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/file_descriptor.h"
#include "platform/private_folder.h"

namespace tw::platform {
namespace {

using posix::FileDescriptor;

// O_NOFOLLOW covers the last part of a path only, which is why entries are opened by name relative
// to a held folder. O_NONBLOCK keeps an open of a FIFO from waiting for its other end. O_CLOEXEC
// also matters for the lock: a descriptor inherited by a started program would keep the flock
// alive after this process ends.
constexpr int open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

Error system_error(ErrorKind kind, const std::string& what, int code) {
  return Error{kind, what + ": " + std::strerror(code)};
}

// Ownership is measured against the effective user, the same one the folder check in
// hold_private_folder uses. The link count is passed on because a file with a second hard link can
// also be reached under a name outside the folder.
FileFacts facts_of(const struct stat& st) {
  return FileFacts{S_ISREG(st.st_mode), st.st_uid == geteuid(), static_cast<std::uint64_t>(st.st_nlink)};
}

// Removes everything inside the open folder `dir`, never following a link.
bool empty_folder(int dir, int depth) {
  // The outside callers start at 0, so levels 0 to 64 are emptied and a deeper one is refused.
  // Each level keeps a descriptor open during the recursion, so the limit bounds descriptors as
  // well as stack.
  if (depth > 64) return false;
  // closedir closes the descriptor it was given, while the caller still needs `dir`, so the
  // listing gets a duplicate. The duplicate shares its read position with `dir`: a second listing
  // of the same descriptor would start where the first one ended.
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  // Only a successful fdopendir takes the duplicate over; after a failure it has to be closed
  // here.
  if (!listing) {
    ::close(copy);
    return false;
  }
  // Names are gathered before anything is removed, because removing entries while readdir walks
  // the folder can change what it returns. It also lets the listing close before the recursion.
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(listing);
  bool ok = true;
  for (const auto& name : names) {
    struct stat st {};
    // An entry that vanished since the listing needs no removal. One that is still there makes the
    // later removal of its folder fail, so it does not go unnoticed.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // If the folder was swapped for a link after the look, this open fails instead of leading
      // elsewhere.
      FileDescriptor inner(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | open_flags));
      if (inner.get() < 0 || !empty_folder(inner.get(), depth + 1)) ok = false;
      // Tried even when the open failed, since an empty folder can be removed without permission
      // to read it.
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  return ok;
}

// Removes the entry `name` of the open folder `dir`, whatever it is.
Result<void> remove_entry(int dir, const char* name, const std::string& shown) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An absent entry counts as removed, so a removal can be repeated.
    if (errno == ENOENT) return {};
    return std::unexpected(system_error(ErrorKind::io, "cannot look at " + shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    FileDescriptor inner(openat(dir, name, O_RDONLY | O_DIRECTORY | open_flags));
    // The result is dropped because the removal below fails anyway while something is left inside.
    if (inner.get() >= 0) (void)empty_folder(inner.get(), 0);
    if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(system_error(ErrorKind::io, "cannot remove " + shown, errno));
    return {};
  }
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
    return std::unexpected(system_error(ErrorKind::io, "cannot remove " + shown, errno));
  return {};
}

// Owns its descriptor. Reads name their offset and leave the file position alone; writes go to the
// end when the descriptor was opened with O_APPEND, otherwise to the current position.
class PosixFile final : public PrivateFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Loops over short reads, so a count below the span's size means the end of the file was
  // reached, and 0 means `offset` is at or past it.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) override {
    std::size_t done = 0;
    while (done < into.size()) {
      ssize_t n = pread(fd_.get(), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_error(ErrorKind::io, "cannot read the file", errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<void> append(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO. Bytes
      // written before a failure stay in the file.
      if (n <= 0) return std::unexpected(system_error(ErrorKind::io, "cannot write the file", n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::uint64_t> size() override {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return std::unexpected(system_error(ErrorKind::io, "cannot size the file", errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  FileDescriptor fd_;
};

// Work on entries goes through `fd_`; `path_` serves path() and the messages. The flock belongs to
// the open folder behind `fd_`, so destroying this object releases it. Names are meant to be bare
// entry names, as openat ignores the folder for an absolute path.
class PosixFolder final : public PrivateFolder {
 public:
  PosixFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::filesystem::path& path() const override { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  Result<std::unique_ptr<PrivateFile>> open(std::string_view name, FileAccess access) override {
    const std::string entry(name);
    const std::string shown = quoted(path_ / entry);
    if (access != FileAccess::create) {
      // Look before opening: a device or a pipe is never opened at all.
      struct stat st {};
      if (fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return fail(ErrorKind::not_found, shown + " does not exist");
        return std::unexpected(system_error(ErrorKind::io, "cannot look at " + shown, errno));
      }
      if (auto refused = file_refusal(facts_of(st))) return fail(ErrorKind::malformed, shown + " is " + *refused);
    }
    // Append and create ask for O_RDWR so that read_at works on the same file. Create skips the
    // look above because O_EXCL already fails when the name is taken, even by a link.
    int flags = open_flags;
    if (access == FileAccess::read) flags |= O_RDONLY;
    if (access == FileAccess::append) flags |= O_RDWR | O_APPEND;
    if (access == FileAccess::create) flags |= O_RDWR | O_APPEND | O_CREAT | O_EXCL;
    int fd = openat(fd_.get(), entry.c_str(), flags, 0600);
    if (fd < 0) {
      const int code = errno;
      if (code == ENOENT) return fail(ErrorKind::not_found, shown + " does not exist");
      if (code == EEXIST) return fail(ErrorKind::busy, shown + " exists already");
      // These codes say that what sits at the name is unusable, for example ELOOP for a link put
      // there after the look or EISDIR for a folder, so they are told apart from plain I/O errors.
      if (code == ELOOP || code == EISDIR || code == ENXIO || code == EACCES || code == EPERM)
        return std::unexpected(system_error(ErrorKind::malformed, "cannot use " + shown, code));
      return std::unexpected(system_error(ErrorKind::io, "cannot open " + shown, code));
    }
    auto file = std::make_unique<PosixFile>(fd);
    // What was opened is what counts: the name may have changed since the look.
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(system_error(ErrorKind::io, "cannot look at " + shown, errno));
    if (auto refused = file_refusal(facts_of(st))) return fail(ErrorKind::malformed, shown + " is " + *refused);
    return file;
  }

  Result<void> remove(std::string_view name) override {
    const std::string entry(name);
    return remove_entry(fd_.get(), entry.c_str(), quoted(path_ / entry));
  }

  // An existing `to` is replaced in one step, so its name never goes missing in between.
  Result<void> rename(std::string_view from, std::string_view to) override {
    const std::string a(from), b(to);
    if (renameat(fd_.get(), a.c_str(), fd_.get(), b.c_str()) != 0)
      return std::unexpected(system_error(ErrorKind::io, "cannot rename " + quoted(path_ / a), errno));
    return {};
  }

  Result<void> move_out(PrivateFile& file, std::string_view name, const std::filesystem::path& target) override {
    auto* own = dynamic_cast<PosixFile*>(&file);
    if (!own) return fail(ErrorKind::invalid_argument, "the file was not opened in this folder");
    const std::string entry(name);
    const std::string target_name = target.filename().string();
    FileDescriptor to(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | open_flags));
    if (to.get() < 0)
      return std::unexpected(system_error(ErrorKind::io, "cannot open " + quoted(target.parent_path()), errno));
    // Device and inode identify the open file whatever its name is, and a rename leaves both
    // unchanged.
    struct stat opened {};
    if (fstat(own->fd(), &opened) != 0)
      return std::unexpected(system_error(ErrorKind::io, "cannot look at the file", errno));

    // The identity is compared after the rename, not before, since the name could change between a
    // check and the move.
    if (renameat(fd_.get(), entry.c_str(), to.get(), target_name.c_str()) == 0) {
      struct stat moved {};
      if (fstatat(to.get(), target_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && moved.st_dev == opened.st_dev &&
          moved.st_ino == opened.st_ino)
        return {};
      // Another file had taken the name: put it back and refuse.
      (void)renameat(to.get(), target_name.c_str(), fd_.get(), entry.c_str());
      return fail(ErrorKind::verification, quoted(path_ / entry) + " was replaced after it was verified");
    }
    if (errno != EXDEV) return std::unexpected(system_error(ErrorKind::io, "cannot move to " + quoted(target), errno));

    // Another file system: copy the open file itself.
    FileDescriptor out(openat(to.get(), target_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | open_flags, 0700));
    // The rename replaces an existing target, but O_EXCL makes this copy fail on one. Mode 0700
    // lets the owner run the copied file.
    if (out.get() < 0) return std::unexpected(system_error(ErrorKind::io, "cannot create " + quoted(target), errno));
    std::vector<char> buffer(std::size_t{1} << 20);
    // With a 1 MiB buffer, a file of 2.5 MiB is copied in rounds of 1, 1 and 0.5 MiB; the fourth
    // read returns 0 and ends the loop.
    std::uint64_t offset = 0;
    for (;;) {
      auto got = file.read_at(offset, buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      // PosixFile closes what it owns, so it gets a duplicate and `out` stays open. Both share one
      // file position, so each round continues where the last one stopped.
      PosixFile writer(fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
      if (auto written = writer.append(std::string_view(buffer.data(), *got)); !written) return written;
      offset += *got;
    }
    // Some write errors show up only on closing, so the source entry is kept until this succeeds.
    if (!out.close()) return fail(ErrorKind::io, "cannot write " + quoted(target));
    (void)unlinkat(fd_.get(), entry.c_str(), 0);
    return {};
  }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
};

}  // namespace

Result<std::unique_ptr<PrivateFolder>> hold_private_folder(const std::filesystem::path& path) {
  const std::string shown = quoted(path);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Each `continue` follows a change at the path and starts again from the open. A link in the
  // folder's place takes three rounds: unlink it, create the folder, open it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | open_flags);
    if (fd < 0) {
      const int code = errno;
      if (code == ENOENT) {
        // EEXIST means another process made the folder first; the next round opens that one.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
          return std::unexpected(system_error(ErrorKind::io, "cannot create " + shown, errno));
        continue;
      }
      if (code == ELOOP || code == ENOTDIR) {
        // A link or something else in the folder's place: the entry goes, never what it points to.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(system_error(ErrorKind::io, "cannot remove " + shown, errno));
        continue;
      }
      return std::unexpected(system_error(ErrorKind::io, "cannot open " + shown, code));
    }
    // From here the object owns `fd`, so every early return or `continue` closes it and drops the
    // lock.
    auto folder = std::make_unique<PosixFolder>(path, fd);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(ErrorKind::busy, shown + " is in use by another process");
      return std::unexpected(system_error(ErrorKind::io, "cannot lock " + shown, errno));
    }
    // `held` describes the locked folder, `named` what the path leads to now. Without comparing
    // them, two processes could each hold a lock, one of them on a folder already removed from the
    // path.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0) return std::unexpected(system_error(ErrorKind::io, "cannot look at " + shown, errno));
    if (held.st_uid != geteuid()) {
      // Another user's folder: nothing in it can be trusted.
      (void)empty_folder(fd, 0);
      folder.reset();
      // Fails when anything could not be removed, so a folder of another user is never used as it
      // stands.
      if (rmdir(path.c_str()) != 0)
        return std::unexpected(system_error(ErrorKind::io, "cannot remove " + shown, errno));
      continue;
    }
    // The folder held must still be the one at the path.
    if (lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // The mode given to mkdir applies to new folders only; one that existed may have been open to
    // others.
    if (fchmod(fd, 0700) != 0) return std::unexpected(system_error(ErrorKind::io, "cannot restrict " + shown, errno));
    return std::unique_ptr<PrivateFolder>(std::move(folder));
  }
  return fail(ErrorKind::io, shown + " keeps changing while it is opened");
}

}  // namespace tw::platform
