// The held folder on Windows: the folder is opened as itself (never through a
// junction or symbolic link) without delete sharing, so that it can be
// neither removed nor renamed while held, and a lock file in it is opened
// without any sharing and locked with LockFileEx. Files are opened without
// following reparse points, and their facts read from the open handle.
#include <windows.h>

#include <aclapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/private_folder.h"
#include "platform/windows/handles_win.h"
#include "platform/windows/text_win.h"
#include "text/utf8_path.h"

namespace tw::platform {
namespace {

using windows::KernelHandle;
using windows::system_error_text;

// The lock file sits inside the held folder. It is opened with no sharing, so a second holder
// already fails at the open, before it gets to LockFileEx.
constexpr wchar_t lock_file_name[] = L"update.lock";
// One of these bits is enough to disqualify an entry: facts_of accepts a file only when the masked
// attributes are 0. A junction, for instance, carries both the directory and the reparse bit.
constexpr DWORD not_a_plain_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

std::string quoted(const std::filesystem::path& path) { return "\"" + text::path_to_utf8(path) + "\""; }

Error system_error(ErrorKind kind, const std::string& what, DWORD code) {
  return Error{kind, what + ": " + system_error_text(code)};
}

// The reparse flag is added here for every caller, so a link in the last component of the path is
// opened as the link and its attributes can then be read from the handle.
KernelHandle open_handle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  HANDLE raw =
      CreateFileW(path.c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null and would be passed to
  // CloseHandle. Mapping it to null lets callers test with `!`, and GetLastError still holds the
  // code of the failed open.
  return KernelHandle(raw == INVALID_HANDLE_VALUE ? nullptr : raw);
}

// Whether the file's owner is the user this process runs as.
bool owned_by_user(HANDLE file) {
  // `owner` will point into `descriptor` and is not freed by itself, so the descriptor must
  // outlive the comparison with the token's user.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  bool same = false;
  HANDLE raw_token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    KernelHandle token(raw_token);
    DWORD size = 0;
    // This first call has no buffer and serves only to learn the size: TOKEN_USER is followed by a
    // SID of variable length. If the size stays 0, the answer is false.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
      same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
  }
  LocalFree(descriptor);
  return same;
}

// Everything is read from the handle, so a rename in the meantime cannot mix facts of two files. A
// failed query, or a handle that is not a disk file, gives value-initialized facts. The link count
// is the number of hard links, 1 for a file with a single name.
FileFacts facts_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || GetFileType(file) != FILE_TYPE_DISK) return {};
  return FileFacts{(info.dwFileAttributes & not_a_plain_file) == 0, owned_by_user(file), info.nNumberOfLinks};
}

// Removes the entry at `path`, whatever it is; a link or junction itself,
// never what it points to.
bool remove_entry(const std::filesystem::path& path, int depth) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // An entry that is already gone counts as removed, so removing twice succeeds. Another code,
    // such as access denied, says nothing about whether the entry exists and is a failure.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return false;
    // A link whose target cannot be found may still be there itself.
    if (DeleteFileW(path.c_str()) || RemoveDirectoryW(path.c_str())) return true;
    const DWORD gone = GetLastError();
    return gone == ERROR_FILE_NOT_FOUND || gone == ERROR_PATH_NOT_FOUND;
  }
  // DeleteFileW refuses a read-only file, so the bit is cleared first. A failure to clear it is
  // not checked here; the removal that follows then reports it.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // This test must come before the walk below: a junction also has the directory bit, and listing
  // it would delete the contents of its target. The directory bit only chooses which call removes
  // the link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != 0
                                                   : DeleteFileW(path.c_str()) != 0;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path.c_str()) != 0;
  // The entry first asked for has depth 0, so a folder at depth 65 is refused. Its parents then
  // fail too, because they are not empty.
  if (depth > 64) return false;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((path / L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // The result for a child is ignored and the walk goes on to its siblings. A child that stays
      // behind makes the final RemoveDirectoryW fail, which is how the failure reaches the caller.
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") (void)remove_entry(path / name, depth + 1);
    } while (FindNextFileW(search, &found));
    // The search handle keeps the folder open, so it is closed before the folder is removed.
    FindClose(search);
  }
  return RemoveDirectoryW(path.c_str()) != 0;
}

// An open file that owns its handle. Reads and appends pass their position in an OVERLAPPED
// structure, so neither depends on where the previous call left the file pointer.
class WindowsFile final : public PrivateFile {
 public:
  explicit WindowsFile(KernelHandle handle) : handle_(std::move(handle)) {}
  [[nodiscard]] HANDLE handle() const { return handle_.get(); }

  // Reads until `into` is full or the file ends, so a short count means the end was reached. With
  // a 10-byte file, offset 4 and room for 8, the first pass gets 6 bytes, the second meets the
  // end, and 6 is returned.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) override {
    std::size_t done = 0;
    while (done < into.size()) {
      OVERLAPPED at{};
      const std::uint64_t position = offset + done;
      // The 64-bit position is split into two halves: 5 GiB is 0x140000000, giving Offset
      // 0x40000000 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      // ReadFile takes a 32-bit count. Capping each pass at 1 GiB keeps the cast from cutting off
      // a larger size; the loop fetches the rest.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(handle_.get(), into.data() + done, want, &got, &at)) {
        const DWORD code = GetLastError();
        // A read that starts at the end of the file with an OVERLAPPED position fails with this
        // code instead of succeeding with 0 bytes. Both forms end the loop normally.
        if (code == ERROR_HANDLE_EOF) break;
        return std::unexpected(system_error(ErrorKind::io, "cannot read the file", code));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  // Repeats until all bytes are written; empty input succeeds without a write. After an error, the
  // parts already written stay in the file.
  Result<void> append(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = 0xFFFFFFFFu;  // at the end of the file
      at.OffsetHigh = 0xFFFFFFFFu;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      // A write that succeeds with 0 bytes is treated as a failure, since `bytes` would not shrink
      // and the loop would never end.
      if (!WriteFile(handle_.get(), bytes.data(), want, &written, &at) || written == 0)
        return std::unexpected(system_error(ErrorKind::io, "cannot write the file", GetLastError()));
      bytes.remove_prefix(written);
    }
    return {};
  }

  Result<std::uint64_t> size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size))
      return std::unexpected(system_error(ErrorKind::io, "cannot size the file", GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
  }

 private:
  KernelHandle handle_;
};

class WindowsFolder final : public PrivateFolder {
 public:
  WindowsFolder(std::filesystem::path path, KernelHandle folder, KernelHandle lock)
      : path_(std::move(path)), folder_(std::move(folder)), lock_(std::move(lock)) {}

  const std::filesystem::path& path() const override { return path_; }

  Result<std::unique_ptr<PrivateFile>> open(std::string_view name, FileAccess access) override {
    const std::filesystem::path full = path_ / text::path_from_utf8(name);
    const std::string shown = quoted(full);
    // DELETE: the file can be moved through this handle (move_out).
    DWORD rights = GENERIC_READ | DELETE;
    // Append access only, not general write access: bytes already in the file cannot be
    // overwritten through this handle.
    if (access != FileAccess::read) rights |= FILE_APPEND_DATA;
    // The entry itself is opened (a link as the link, a folder as the
    // folder), and judged by what the handle says.
    KernelHandle handle =
        open_handle(full, rights, FILE_SHARE_READ, access == FileAccess::create ? CREATE_NEW : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
      // The code is saved first, because the calls that build the messages may change it.
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return fail(ErrorKind::not_found, shown + " does not exist");
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        return fail(ErrorKind::busy, shown + " exists already");
      // The handle shares reading only, while each open here also asks for DELETE. A second open
      // of the same file therefore ends here, even when both only read.
      if (code == ERROR_SHARING_VIOLATION) return fail(ErrorKind::busy, shown + " is open in another process");
      if (code == ERROR_ACCESS_DENIED)
        return std::unexpected(system_error(ErrorKind::malformed, "cannot use " + shown, code));
      return std::unexpected(system_error(ErrorKind::io, "cannot open " + shown, code));
    }
    // What was opened is what counts: the name may have changed since the look.
    if (auto refused = file_refusal(facts_of(handle.get())))
      return fail(ErrorKind::malformed, shown + " is " + *refused);
    return std::make_unique<WindowsFile>(std::move(handle));
  }

  Result<void> remove(std::string_view name) override {
    const std::filesystem::path full = path_ / text::path_from_utf8(name);
    if (!remove_entry(full, 0))
      return std::unexpected(system_error(ErrorKind::io, "cannot remove " + quoted(full), GetLastError()));
    return {};
  }

  // An existing `to` is replaced. A file still open through this class denies delete sharing, so
  // it must be closed before it can be renamed by name.
  Result<void> rename(std::string_view from, std::string_view to) override {
    const std::filesystem::path a = path_ / text::path_from_utf8(from), b = path_ / text::path_from_utf8(to);
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING))
      return std::unexpected(system_error(ErrorKind::io, "cannot rename " + quoted(a), GetLastError()));
    return {};
  }

  Result<void> move_out(PrivateFile& file, std::string_view name, const std::filesystem::path& target) override {
    // The move needs the Win32 handle, which only a WindowsFile has; another kind of PrivateFile
    // is turned away.
    auto* own = dynamic_cast<WindowsFile*>(&file);
    if (!own) return fail(ErrorKind::invalid_argument, "the file was not opened in this folder");
    // Renamed through its handle: it is this very file that moves.
    const std::wstring destination = target.wstring();
    // FILE_RENAME_INFO ends in a name of variable length, so structure and name share one buffer.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (destination.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // An existing target makes the move fail. The copy below keeps the same rule through
    // CREATE_NEW.
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    // The length is in bytes and leaves out the terminating NUL, which is copied all the same: a
    // name of 10 characters gives 20.
    rename->FileNameLength = static_cast<DWORD>(destination.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, destination.c_str(), (destination.size() + 1) * sizeof(wchar_t));
    if (SetFileInformationByHandle(own->handle(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) return {};
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_SAME_DEVICE)
      return std::unexpected(system_error(ErrorKind::io, "cannot move to " + quoted(target), code));

    // Another volume: copy the open file itself.
    KernelHandle out = open_handle(target, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!out) return std::unexpected(system_error(ErrorKind::io, "cannot create " + quoted(target), GetLastError()));
    WindowsFile writer(std::move(out));
    std::vector<char> chunk(std::size_t{1} << 20);
    std::uint64_t offset = 0;
    for (;;) {
      // read_at returns 0 only at the end of the file, so 0 ends the copy. An error on the way
      // returns before the source is marked for deletion, so the source survives.
      auto got = file.read_at(offset, chunk);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (auto written = writer.append(std::string_view(chunk.data(), *got)); !written) return written;
      offset += *got;
    }
    // Deletion is only marked here, through the DELETE right requested in `open`; the file goes
    // once its handles are closed. The copy is complete by now, so a failure to mark it does not
    // fail the move.
    FILE_DISPOSITION_INFO gone{TRUE};
    (void)SetFileInformationByHandle(own->handle(), FileDispositionInfo, &gone, sizeof gone);
    (void)name;
    return {};
  }

 private:
  std::filesystem::path path_;
  // Both handles are held only for what they block. Members are destroyed in reverse order, so the
  // lock is released before the folder.
  KernelHandle folder_;
  KernelHandle lock_;
};

}  // namespace

Result<std::unique_ptr<PrivateFolder>> hold_private_folder(const std::filesystem::path& path) {
  const std::string shown = quoted(path);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Each pass looks afresh, and a pass that changes the disk starts over instead of relying on its
  // change. With a junction in the folder's place, the first pass removes it, the second creates
  // the folder and the third opens and locks it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return std::unexpected(system_error(ErrorKind::io, "cannot look at " + shown, code));
      // If someone else created the entry first, that is no error: the next pass judges what is
      // there.
      if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(system_error(ErrorKind::io, "cannot create " + shown, GetLastError()));
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A link, a junction or a file in the folder's place: the entry goes, never what it points to.
      if (!remove_entry(path, 0))
        return std::unexpected(system_error(ErrorKind::io, "cannot remove " + shown, GetLastError()));
      continue;
    }
    // The folder itself, shared for reading and writing but not for deleting:
    // nobody removes or renames it while it is held.
    KernelHandle folder = open_handle(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!folder) return std::unexpected(system_error(ErrorKind::io, "cannot open " + shown, GetLastError()));
    // The check is repeated on the handle, which cannot be swapped as the path can. From here on
    // the folder is pinned, so the lock path below leads into the folder that was checked.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;  // replaced between the look and the open
    KernelHandle lock =
        open_handle(path / lock_file_name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!lock) {
      const DWORD code = GetLastError();
      if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
        return fail(ErrorKind::busy, shown + " is in use by another process");
      return std::unexpected(system_error(ErrorKind::io, "cannot lock " + shown, code));
    }
    // A zero offset with both length halves at MAXDWORD covers the whole possible range. Locking
    // beyond the end of a file is allowed, so an empty lock file works.
    OVERLAPPED whole{};
    if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
      const DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
        return fail(ErrorKind::busy, shown + " is in use by another process");
      return std::unexpected(system_error(ErrorKind::io, "cannot lock " + shown, code));
    }
    return std::unique_ptr<PrivateFolder>(std::make_unique<WindowsFolder>(path, std::move(folder), std::move(lock)));
  }
  // Reached when four passes have gone by without a folder opened and locked.
  return fail(ErrorKind::io, shown + " keeps changing while it is opened");
}

}  // namespace tw::platform
