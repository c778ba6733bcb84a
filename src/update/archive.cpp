/*
 * Unpacks a ZIP archive into a folder and then picks the installer among the files there. Whether
 * the archive comes from memory, a file or a reader callback, it becomes a libzip source that one
 * shared routine takes over. That routine makes two passes: the first checks all names, sizes and
 * attributes and writes nothing, the second creates folders and files. An error in the second pass
 * leaves what was already written in the folder, and nothing here removes it.
 */
#include "update/archive.h"
#include "text/utf8_path.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace tw::update {
namespace {

namespace fs = std::filesystem;

// Frees the archive together with the source it owns and writes nothing back, which suits an
// archive opened read-only.
struct ArchiveDeleter {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Serves the early returns; the normal path closes the entry by hand to see the result of
// zip_fclose.
struct EntryDeleter {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// File type bits of a Unix mode, as ZIP's external attributes carry them.
constexpr std::uint32_t unix_type_mask = 0170000;
constexpr std::uint32_t unix_regular = 0100000;
constexpr std::uint32_t unix_directory = 0040000;

// Entry data passes through a buffer of 65536 bytes, so memory use does not grow with the size of
// an entry.
constexpr std::size_t copy_chunk = std::size_t{64} * 1024;

// What the checking pass hands to the writing pass; `index` is the position in the archive, so the
// entry is opened without a second lookup by name.
struct Entry {
  zip_uint64_t index;
  std::string name;
  bool directory;
};

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// Touches ASCII letters only, whatever the locale: the bytes of other UTF-8 characters lie outside
// 'a' to 'z' and stay as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The paths an archive makes (its entries and every folder on their way),
// keyed by the name with ASCII letters upper-cased, as Windows compares them.
class PathsMade {
 public:
  // `name` is a checked entry name; a trailing "/" marks a folder.
  Result<void> add(std::string_view name) {
    const bool folder = name.ends_with('/');
    std::string path;
    std::string_view rest = name;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty()) continue;  // "a//b" is "a/b"
      if (!path.empty()) path += '/';
      path += part;
      // Only slashes left means this is the entry's own component: for "a/b//" that is "b".
      const bool last = rest.find_first_not_of('/') == std::string_view::npos;
      // "a/b.txt" claims "a" as a folder on the way and then "a/b.txt" as a file named by the
      // entry.
      if (auto ok = claim(path, last ? folder : true, last); !ok) return ok;
    }
    return {};
  }

 private:
  struct Made {
    std::string path;
    bool folder;
    bool entry;  // named by an entry itself, not only on the way to one
  };

  // Keeps the first spelling of each path under its upper-cased key. After "Data/x", the entry
  // "data/y" finds the key "DATA" with another spelling and is refused. The same spelling may come
  // back as a folder on the way any number of times, but as an entry only once.
  Result<void> claim(const std::string& path, bool folder, bool entry) {
    auto [it, added] = made_.try_emplace(ascii_upper(path), Made{path, folder, entry});
    if (added) return {};
    Made& before = it->second;
    if (before.path != path)
      return fail(ErrorKind::malformed,
                  "the archive entries \"" + before.path + "\" and \"" + path + "\" differ only in letter case");
    if (before.folder != folder)
      return fail(ErrorKind::malformed, "the archive has \"" + path + "\" both as a file and as a folder");
    if (before.entry && entry) return fail(ErrorKind::malformed, "the archive has the entry \"" + path + "\" twice");
    // Remembers that an entry has now named this folder: "a/x" followed by "a/" is accepted, a
    // further "a/" is a duplicate.
    before.entry = before.entry || entry;
    return {};
  }

  std::map<std::string, Made> made_;
};

}  // namespace

Result<void> check_entry_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return fail(ErrorKind::malformed, "the archive entry \"" + std::string(name) + "\" " + std::string(why));
  };
  if (name.empty()) return refuse("has no name");
  if (name.front() == '/') return refuse("is an absolute path");
  if (name.find('\\') != std::string_view::npos) return refuse("contains a backslash");
  if (name.find(':') != std::string_view::npos) return refuse("contains a drive letter or stream name (\":\")");
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // Empty parts, from "a//b" or a trailing slash, pass; "..a" passes too, since it holds another
    // character.
    std::string_view part = rest.substr(0, slash);
    // Windows drops trailing dots and spaces from path components, so ". ."
    // or "..." can become "..": refuse every component of only those.
    if (!part.empty() && part.find_first_not_of(". ") == std::string_view::npos)
      return refuse("has a \".\" or \"..\" component");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

namespace {

// Declared ahead because the functions below call it before its definition. It takes over `source`
// and `error` on every return, so callers must not free either afterwards.
Result<void> extract_from_source(zip_source_t* source, zip_error_t& error, const fs::path& folder,
                                 std::uint64_t max_total_bytes);

// On Windows the path's native text is wide, so the wide open call keeps characters outside the
// ANSI code page.
std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

Result<void> extract_zip(std::string_view data, const fs::path& folder, std::uint64_t max_total_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it reads `data` in place, so the bytes must stay
  // valid until extraction returns.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(ErrorKind::malformed, "the archive cannot be read: " + text);
  }
  return extract_from_source(source, error, folder, max_total_bytes);
}

Result<void> extract_zip_file(const fs::path& archive_file, const fs::path& folder, std::uint64_t max_total_bytes) {
  std::FILE* file = open_for_reading(archive_file);
  if (!file) return fail(ErrorKind::io, "cannot open \"" + text::path_to_utf8(archive_file) + "\"");
  zip_error_t error;
  zip_error_init(&error);
  // The source takes the file over (and closes it) once it exists.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(ErrorKind::malformed, "the archive cannot be read: " + text);
  }
  return extract_from_source(source, error, folder, max_total_bytes);
}

namespace {

// A libzip source over an ArchiveReader.
struct ReaderSource {
  const ArchiveReader* reader = nullptr;
  std::uint64_t position = 0;
  // Holds the cause of a failed command until libzip asks for it with ZIP_SOURCE_ERROR.
  zip_error_t error{};
};

zip_int64_t read_source(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<ReaderSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->reader->size) return 0;
      // Never asks past the end: at position 90 of 100 bytes, a request for 64 becomes 10.
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, source->reader->size - source->position));
      try {
        auto got = source->reader->read_at(source->position, std::span<char>(static_cast<char*>(data), want));
        if (!got) {
          zip_error_set(&source->error, ZIP_ER_READ, 0);
          return -1;
        }
        // Advances by what was really read, so a short read goes on from the right offset.
        source->position += *got;
        return static_cast<zip_int64_t>(*got);
      } catch (...) {  // no exception may cross libzip's C frames
        zip_error_set(&source->error, ZIP_ER_MEMORY, 0);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source->reader->size;
      stat->comp_size = source->reader->size;
      stat->comp_method = ZIP_CM_STORE;
      stat->encryption_method = ZIP_EM_NONE;
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t offset =
          zip_source_seek_compute_offset(source->position, source->reader->size, data, length, &source->error);
      if (offset < 0) return -1;
      source->position = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_SUPPORTS:
      // Seek and tell are announced because a ZIP file's directory stands at its end; -1 ends the
      // list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      // Write commands end here: the source is read-only.
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Result<void> extract_zip_reader(const ArchiveReader& reader, const fs::path& folder, std::uint64_t max_total_bytes) {
  if (!reader.read_at) return fail(ErrorKind::invalid_argument, "the archive has no reader");
  // Lives on this stack frame: libzip keeps its address, which stays valid because the archive is
  // closed before extract_from_source returns.
  ReaderSource state{&reader, 0, {}};
  zip_error_init(&state.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(read_source, &state, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    zip_error_fini(&state.error);
    return fail(ErrorKind::malformed, "the archive cannot be read: " + text);
  }
  auto extracted = extract_from_source(source, error, folder, max_total_bytes);
  zip_error_fini(&state.error);
  return extracted;
}

namespace {

Result<void> extract_from_source(zip_source_t* source, zip_error_t& error, const fs::path& folder,
                                 std::uint64_t max_total_bytes) {
  std::unique_ptr<zip_t, ArchiveDeleter> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);  // still ours when the open failed
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(ErrorKind::malformed, "the archive cannot be opened: " + text);
  }
  zip_error_fini(&error);

  // Check every entry before writing the first one.
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(ErrorKind::malformed, "the archive has no readable directory");
  std::vector<Entry> entries;
  PathsMade paths;
  std::uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // Names come back as UTF-8, converted if libzip guesses another encoding, as path_from_utf8
    // expects.
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    if (!raw_name) return fail(ErrorKind::malformed, "an archive entry has no readable name");
    std::string name = raw_name;
    if (auto ok = check_entry_name(name); !ok) return ok;
    if (auto ok = paths.add(name); !ok) return ok;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
      return fail(ErrorKind::malformed, "the archive entry \"" + name + "\" has no readable size");
    // Subtracting cannot wrap, as the total never exceeds the limit, while adding a huge declared
    // size could: with a limit of 100 and 90 declared, 11 is refused and 10 fits.
    if (stat.size > max_total_bytes - declared_total)
      return fail(ErrorKind::malformed,
                  "the archive would write more than " + std::to_string(max_total_bytes) + " bytes in all");
    declared_total += stat.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0)
      return fail(ErrorKind::malformed, "the archive entry \"" + name + "\" has unreadable attributes");
    bool directory = name.back() == '/';
    if (opsys == ZIP_OPSYS_UNIX) {
      // The mode sits in the upper 16 bits: a symbolic link's 0120777 masks to 0120000, which is
      // neither allowed type. An entry without type bits gives 0 and passes.
      std::uint32_t type = (attributes >> 16) & unix_type_mask;
      bool allowed = type == 0 || type == (directory ? unix_directory : unix_regular);
      if (!allowed)
        return fail(ErrorKind::malformed,
                    "the archive entry \"" + name + "\" is a symbolic link or another special file");
    }
    entries.push_back(Entry{i, std::move(name), directory});
  }

  const fs::path base = folder.lexically_normal();
  std::uint64_t written_total = 0;
  for (const auto& entry : entries) {
    // Normalising turns "a//b" into "a/b", the same path PathsMade recorded.
    fs::path target = (folder / text::path_from_utf8(entry.name)).lexically_normal();
    // Belt and braces after check_entry_name: the target must lie below the folder.
    auto relative = target.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
      return fail(ErrorKind::malformed, "the archive entry \"" + entry.name + "\" leaves the folder");

    std::error_code ec;
    if (entry.directory) {
      fs::create_directories(target, ec);
      if (ec) return fail(ErrorKind::io, "cannot create the folder \"" + entry.name + "\": " + ec.message());
      continue;
    }
    // An archive need not list a folder before its files, or at all.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ErrorKind::io, "cannot create the folder of \"" + entry.name + "\": " + ec.message());

    std::unique_ptr<zip_file_t, EntryDeleter> in(zip_fopen_index(archive.get(), entry.index, 0));
    if (!in)
      return fail(ErrorKind::malformed,
                  "the archive entry \"" + entry.name + "\" cannot be read: " + zip_strerror(archive.get()));
    // Never an existing file: whatever names the file system folds together
    // beyond the checks above, no entry replaces another.
    if (std::error_code exists_ec; fs::exists(fs::symlink_status(target, exists_ec)))
      return fail(ErrorKind::malformed, "the archive writes \"" + entry.name + "\" over another entry");
#if defined(__cpp_lib_ios_noreplace)
    // Creation itself fails on an existing file here, in addition to the check above.
    std::ofstream out(target, std::ios::binary | std::ios::noreplace);
#else
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
#endif
    if (!out) return fail(ErrorKind::io, "cannot create \"" + text::path_to_utf8(target) + "\"");
    std::vector<char> buffer(copy_chunk);
    while (true) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0)
        return fail(ErrorKind::malformed,
                    "the archive entry \"" + entry.name + "\" is damaged: " + zip_file_strerror(in.get()));
      if (n == 0) break;
      // The declared sizes were checked; this holds the bound should the data disagree with them.
      if (static_cast<std::uint64_t>(n) > max_total_bytes - written_total)
        return fail(ErrorKind::malformed,
                    "the archive writes more than " + std::to_string(max_total_bytes) + " bytes in all");
      // Counted only after the check, so the total stays within the limit and the subtraction
      // above cannot wrap.
      written_total += static_cast<std::uint64_t>(n);
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      if (!out) return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(target) + "\"");
    }
    // Closing flushes what is still buffered, so a full disk may show only now.
    out.close();
    if (!out) return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(target) + "\"");
    // Released first so that the deleter does not close it again.
    if (zip_fclose(in.release()) != 0)
      return fail(ErrorKind::malformed, "the archive entry \"" + entry.name + "\" is damaged");
  }
  return {};
}

}  // namespace

Result<FoundInstaller> find_installer(const fs::path& folder) {
  std::vector<FoundInstaller> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so links to files need the second test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // ".EXE" does not match, and a file named just ".exe" has no extension at all.
    auto extension = it->path().extension();
    if (extension == ".exe")
      found.push_back({it->path(), InstallerType::executable});
    else if (extension == ".msi")
      found.push_back({it->path(), InstallerType::msi});
  }
  // The loop also ends on a listing error, so this must come before the empty check and the
  // choice.
  if (ec) return fail(ErrorKind::io, "cannot list the update folder: " + ec.message());
  if (found.empty()) return fail(ErrorKind::not_found, "the archive holds no \"exe\" or \"msi\" installer");
  // The listing order of Windows (NTFS keeps a folder sorted by upper-cased
  // name), the same on every system; byte order only between names that
  // differ in case alone, which an archive cannot hold.
  auto first = std::min_element(found.begin(), found.end(), [](const FoundInstaller& a, const FoundInstaller& b) {
    const std::string a_name = text::path_to_utf8(a.path.filename());
    const std::string b_name = text::path_to_utf8(b.path.filename());
    const std::string a_upper = ascii_upper(a_name);
    const std::string b_upper = ascii_upper(b_name);
    // "app.exe" comes before "Setup.msi" because "APP.EXE" sorts before "SETUP.MSI"; in plain byte
    // order 'S' (83) would precede 'a' (97).
    return a_upper != b_upper ? a_upper < b_upper : a_name < b_name;
  });
  return *first;
}

}  // namespace tw::update
