// ZIP release archives: real archives from the zip tool, and hostile ones
// written entry by entry with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "update/archive.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

// One entry to write. A name ending in "/" becomes a folder entry and its content is ignored;
// other names, the empty one included, become file entries.
struct ZipEntry {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> unix_mode = std::nullopt;  // stored as Unix external attributes when set
};

// Writes an archive with exactly these entry names, unchecked.
std::string make_zip(const fs::path& dir, const std::vector<ZipEntry>& entries) {
  // The counter runs on across calls, so a test that writes several archives into one folder gets
  // crafted-0.zip, crafted-1.zip and so on without overwriting an earlier one.
  static int n = 0;
  fs::path file = dir / ("crafted-" + std::to_string(n++) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the bytes with the caller: libzip does not copy them and reads
      // them as late as zip_close. This works because the loop refers to the caller's entries
      // instead of copying each one; a copy would be gone by then.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      // ZIP_FL_OVERWRITE replaces an earlier entry of the same name, so listing a name twice here
      // gives one entry, not two. Tests that need a duplicate change the finished bytes with
      // with_name_replaced.
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    // A Unix mode sits in the upper 16 bits of the external attributes. The symbolic link mode
    // 0120777 is 0xA1FF, so 0xA1FF0000 is stored. Without a mode, libzip's default attributes
    // stay.
    if (entry.unix_mode)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *entry.unix_mode << 16);
  }
  // libzip writes the archive when it is closed, so the file can be read back only after this.
  // With no entries it leaves no file at all, so callers pass at least one.
  EXPECT_EQ(zip_close(archive), 0);
  return test::read_file(file);
}

// Extraction goes into folder_, which lies inside work_. An entry that climbs one level with "../"
// would therefore land in work_, where work_contents() shows it. Tests that extract many archives
// in turn, and expect some to succeed, make a separate folder for each row.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = test::make_work_dir("archive");
    folder_ = work_ / "Tide-Wise-1.0.3-updater-Ab3dE9";
    // Starts empty, which the is_empty checks after a refused archive depend on.
    fs::create_directory(folder_);
  }
  // The zip tool, run on files made in a folder of their own.
  std::string zip_tool(const std::vector<std::pair<std::string, std::string>>& files,
                       std::vector<std::string> options = {}) {
    fs::path source = work_ / "src";
    fs::create_directories(source);
    // "-X" leaves out extra file attributes such as owner and times, which keeps the local headers
    // short. The files are passed by full path, so without "-j" among the options the entry names
    // would carry the source folder's path too.
    std::vector<std::string> argv = {TW_ZIP, "-q", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The archive has one fixed name, and the zip tool adds to an archive that exists already. A
    // second call within one test would thus return the first call's files as well; call it once
    // per test.
    argv.push_back((work_ / "tool.zip").string());
    for (const auto& [name, content] : files) {
      test::write_file(source / name, content);
      argv.push_back((source / name).string());
    }
    std::string output;
    EXPECT_EQ(test::run(argv, &output), 0) << output;
    return test::read_file(work_ / "tool.zip");
  }
  std::vector<std::string> work_contents() const { return test::list_tree(work_); }

  fs::path work_;
  fs::path folder_;
};

// Checks the name rule on plain strings, with no archive or file involved. Dots are fine as part
// of a longer name ("..a", "a/..b/c"), and so is a doubled slash in the middle, though a leading
// slash is not.
TEST(ArchiveEntryNames, StayInsideTheFolder) {
  const char* accepted[] = {"setup.exe", "dir/setup.exe",        "dir/",       "a.b/c.txt", "..a", "a..", "a/..b/c",
                            "dir//x",    "name with spaces.exe", "ünïcode.exe"};
  for (const char* name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check_entry_name(name));
  }
  // The rule looks at each part of the path, not at where the whole path ends up: "a/.." would
  // stay within the folder and is refused all the same. Parts made only of dots and spaces are
  // refused too, because Windows drops trailing dots and spaces, which can turn ".. " into "..". A
  // colon is refused both as a drive letter and as a stream name.
  const char* refused[] = {"",
                           "/abs.exe",
                           "//server/share/x.exe",
                           "../evil.exe",
                           "a/../../evil.exe",
                           "..",
                           "a/..",
                           "./x",
                           "a/./b",
                           "C:/x.exe",
                           "C:x.exe",
                           "c:\\x.exe",
                           "..\\evil.exe",
                           "a\\..\\..\\evil.exe",
                           "x.exe:stream",
                           "...",
                           ". .",
                           "a/.. /b",
                           "a/ ../b",
                           "a/..../b"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(check_entry_name(name));
  }
}

TEST_F(Archive, ToolArchiveWithATextFileAndAnExe) {
  // The byte 0x90 is not valid text on its own, so the comparison below also shows that content is
  // written as raw bytes.
  const std::string exe = "MZ\x90 fake installer";
  // "-j" drops the folder part of the names, so both files land directly in folder_, the one level
  // where find_installer looks.
  std::string data = zip_tool({{"notes.txt", "read me"}, {"setup.exe", exe}}, {"-j"});
  ASSERT_TRUE(extract_zip(data, folder_));
  EXPECT_EQ(test::list_tree(folder_), (std::vector<std::string>{"notes.txt", "setup.exe"}));
  EXPECT_EQ(test::read_file(folder_ / "setup.exe"), exe);
  auto found = find_installer(folder_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, folder_ / "setup.exe");
  EXPECT_EQ(found->type, InstallerType::executable);
}

TEST_F(Archive, ToolArchiveCompressedLargeEntry) {
  std::string big(3 * 1024 * 1024, '\0');
  // The bytes step by 138 modulo 251 (0, 138, 25, ...) and repeat after 251 bytes. The 3 MiB thus
  // compress well, while a lost, repeated or shifted block would in general still show in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  std::string data = zip_tool({{"Tide-Wise.msi", big}}, {"-j", "-9"});
  ASSERT_TRUE(extract_zip(data, folder_));
  EXPECT_EQ(test::read_file(folder_ / "Tide-Wise.msi"), big);
  auto found = find_installer(folder_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->type, InstallerType::msi);
}

// Covers which file find_installer picks once the archive is unpacked. The order of entries in the
// archive does not count: in the first row b.msi is stored first and a.exe is still chosen.
TEST_F(Archive, TheInstallerIsTheFirstExeOrMsiByName) {
  struct Row {
    const char* why;
    std::vector<ZipEntry> entries;
    const char* installer;  // nullptr: none
  };
  const Row rows[] = {
      {"exe before msi by name", {{"b.msi", "m"}, {"a.exe", "e"}}, "a.exe"},
      {"msi before exe by name", {{"z.exe", "e"}, {"a.msi", "m"}}, "a.msi"},
      {"extension compared case-sensitively", {{"SETUP.EXE", "e"}, {"x.Msi", "m"}}, nullptr},
      {"only files directly in the folder", {{"sub/setup.exe", "e"}, {"readme.txt", "r"}}, nullptr},
      {"a folder named like an installer", {{"d.exe/", ""}, {"d.exe/x.txt", "x"}}, nullptr},
      // Windows lists a folder by upper-cased name; byte order would pick "B.msi" and "Setup.exe".
      {"letter case does not order", {{"b.exe", "e"}, {"B.msi", "m"}, {"a.exe", "e"}}, "a.exe"},
      {"upper case before lower case in byte order only", {{"Setup.exe", "e"}, {"a.msi", "m"}}, "a.msi"},
      // Upper-cased, not lower-cased: "_" (0x5F) sorts after "B" (0x42) but before "b" (0x62).
      {"names are upper-cased to compare", {{"_setup.exe", "e"}, {"b.msi", "m"}}, "b.msi"},
      {"no installer at all", {{"readme.txt", "r"}}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A fresh folder for each row; an installer left from the row before could otherwise be
    // picked.
    fs::path folder = test::make_work_dir("archive-pick");
    auto extracted = extract_zip(make_zip(work_, row.entries), folder);
    ASSERT_TRUE(extracted) << extracted.error().message;
    auto found = find_installer(folder);
    if (row.installer) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->path.filename(), row.installer);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST_F(Archive, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* why;
    std::vector<ZipEntry> entries;
  };
  // The rows that put a harmless setup.exe before the bad entry matter most: code that checked and
  // wrote entry by entry would leave setup.exe behind. The modes select the file type: 0120000 is
  // a symbolic link, 0010000 a fifo and 0040000 a folder.
  const Row rows[] = {
      {"parent reference", {{"setup.exe", "ok"}, {"../evil.exe", "x"}}},
      {"parent reference deeper", {{"a/../../evil.exe", "x"}}},
      {"absolute path", {{"/tmp/evil.exe", "x"}}},
      {"drive letter", {{"C:/evil.exe", "x"}}},
      {"drive-relative", {{"C:evil.exe", "x"}}},
      {"backslash parent", {{"..\\evil.exe", "x"}}},
      {"backslash inside", {{"a\\..\\..\\evil.exe", "x"}}},
      {"dots and spaces", {{". ./evil.exe", "x"}}},
      {"stream name", {{"setup.exe:evil", "x"}}},
      {"symbolic link", {{"setup.exe", "MZ"}, {"link.exe", "/etc/passwd", 0120777}}},
      {"symbolic link to a folder", {{"link/", "", 0120755}}},
      {"fifo", {{"pipe.exe", "", 0010644}}},
      {"file entry marked as folder", {{"x.exe", "MZ", 0040755}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Taken before make_zip runs, since that call itself adds a file to work_.
    const auto before = work_contents();
    auto extracted = extract_zip(make_zip(work_, row.entries), folder_);
    EXPECT_FALSE(extracted);
    EXPECT_TRUE(fs::is_empty(folder_));
    // Nothing appeared next to the folder either (only the crafted archive itself).
    auto after = work_contents();
    std::erase_if(after, [](const std::string& p) { return p.starts_with("crafted-"); });
    std::vector<std::string> expected = before;
    // The earlier snapshot needs the same filter, because from the second row on it holds the
    // archives of the rows before.
    std::erase_if(expected, [](const std::string& p) { return p.starts_with("crafted-"); });
    EXPECT_EQ(after, expected);
  }
}

// libzip writes unique names only: an archive with a name twice is made by
// changing the bytes of another name in place (same length, so every offset
// holds; names carry no checksum).
std::string with_name_replaced(std::string data, std::string_view from, std::string_view to) {
  EXPECT_EQ(from.size(), to.size());
  // A ZIP file stores each name twice, in the local header and in the central directory, and both
  // must change or they would disagree. The loop replaces every match, so the old name must not
  // occur in uncompressed content either.
  for (auto pos = data.find(from); pos != std::string::npos; pos = data.find(from, pos + to.size()))
    data.replace(pos, from.size(), to);
  return data;
}

// Entries that Windows (or any system) would write to one file or folder are
// refused before anything is written; the same names apart are fine.
TEST_F(Archive, EntriesLandingOnOneNameAreRefused) {
  struct Row {
    const char* why;
    std::vector<ZipEntry> entries;
    std::pair<std::string, std::string> rename;  // in the archive's bytes, when set
    const char* message;                         // nullptr: accepted
  };
  // The expected text tells the reasons apart, so a row fails if its archive is refused for
  // another cause. "a/b.txt" and "a//b.txt" count as the same name, not as a case difference,
  // because the doubled slash leads to the same file. In the last two rows names share a folder or
  // a beginning without meeting, and must be accepted.
  const Row rows[] = {
      {"a name twice", {{"setup.exe", "MZ one"}, {"setup.exX", "MZ two"}}, {"setup.exX", "setup.exe"}, "twice"},
      {"a folder entry twice", {{"dir/", ""}, {"diX/", ""}}, {"diX/", "dir/"}, "twice"},
      {"the same name through a doubled slash", {{"a/b.txt", "1"}, {"a//b.txt", "2"}}, {}, "twice"},
      {"names equal but for case",
       {{"Setup.exe", "MZ one"}, {"setup.exe", "MZ two"}},
       {},
       "differ only in letter case"},
      {"folders equal but for case", {{"Dir/a.txt", "1"}, {"dir/b.txt", "2"}}, {}, "differ only in letter case"},
      {"a folder entry and a file's folder equal but for case",
       {{"data/", ""}, {"DATA/x.txt", "x"}},
       {},
       "differ only in letter case"},
      {"a file and a folder of one name", {{"x", "file"}, {"x/y.txt", "inside"}}, {}, "both as a file and as a folder"},
      {"a folder entry and a file of one name", {{"x/", ""}, {"x", "file"}}, {}, "both as a file and as a folder"},
      {"a folder entry and files in it", {{"dir/", ""}, {"dir/a.txt", "a"}, {"dir/sub/b.txt", "b"}}, {}, nullptr},
      {"names that only share a beginning", {{"a.exe", "MZ"}, {"a.exe.txt", "t"}, {"A.exe2", "t"}}, {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::path folder = test::make_work_dir("archive-names");
    std::string data = make_zip(work_, row.entries);
    // An empty first string means the row has no rename.
    if (!row.rename.first.empty()) data = with_name_replaced(data, row.rename.first, row.rename.second);
    auto extracted = extract_zip(data, folder);
    if (!row.message) {
      EXPECT_TRUE(extracted) << extracted.error().message;
      continue;
    }
    ASSERT_FALSE(extracted);
    EXPECT_NE(extracted.error().message.find(row.message), std::string::npos) << extracted.error().message;
    EXPECT_TRUE(fs::is_empty(folder));
  }

  // The zip tool itself stores two files whose names differ in case (this file system keeps both).
  std::string data = zip_tool({{"Setup.exe", "MZ one"}, {"setup.exe", "MZ two"}}, {"-j"});
  auto extracted = extract_zip(data, folder_);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().message.find("differ only in letter case"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The sizes an archive declares are added up before anything is written; a
// small, highly compressed archive cannot fill the disk.
TEST_F(Archive, TotalExtractedSizeIsBounded) {
  const std::string zeros(8 * 1024 * 1024, '\0');
  const std::string bomb = zip_tool({{"a.bin", zeros}, {"b.bin", zeros}}, {"-j", "-9"});
  // Guards the premise: 16 MiB of zeros must really pack into less than 64 KiB. Deflate reaches
  // about 1000 to 1, which gives some 16 KiB.
  ASSERT_LT(bomb.size(), 64u * 1024);
  const std::string pair = make_zip(work_, {{"a.txt", std::string(600, 'a')}, {"setup.exe", std::string(600, 'e')}});
  struct Row {
    const char* why;
    // A reference, so the 16 MiB test does not copy its archive for each row; the strings above
    // must outlive the table.
    const std::string& data;
    std::uint64_t bound;
    bool accepted;
  };
  // The bound is inclusive and applies to the sum: 600 + 600 = 1200 passes at 1200 and fails at
  // 1199, though each entry alone would fit. At 599 the first entry is already too large. The
  // zeros add up to 16777216 bytes, one more than the bound in their first row.
  const Row rows[] = {
      {"two entries exactly at the bound", pair, 1200, true},
      {"one byte over the bound in all", pair, 1199, false},
      {"one entry alone over the bound", pair, 599, false},
      {"16 MiB from a tiny archive", bomb, 16 * 1024 * 1024 - 1, false},
      {"16 MiB under the default bound", bomb, max_extracted_bytes, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::path folder = test::make_work_dir("archive-size");
    auto extracted = extract_zip(row.data, folder, row.bound);
    EXPECT_EQ(static_cast<bool>(extracted), row.accepted);
    if (!row.accepted) {
      ASSERT_FALSE(extracted);
      EXPECT_NE(extracted.error().message.find("bytes in all"), std::string::npos) << extracted.error().message;
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// An archive without entries is valid: the 4 signature bytes and 18 zero bytes form the whole
// 22-byte record, with entry counts of zero. Extraction succeeds, and the error comes only from
// find_installer.
TEST_F(Archive, EmptyArchiveHoldsNoInstaller) {
  // An end-of-central-directory record alone.
  ASSERT_TRUE(extract_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), folder_));
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_FALSE(find_installer(folder_));
}

TEST_F(Archive, SymbolicLinkFromTheZipTool) {
  fs::path source = work_ / "src";
  fs::create_directories(source);
  fs::create_symlink("/etc/passwd", source / "setup.exe");
  std::string output;
  // "-y" stores the link itself. Without it the zip tool would follow the link and store the
  // target's content as an ordinary file, and there would be nothing to refuse.
  ASSERT_EQ(
      test::run({TW_ZIP, "-q", "-j", "-y", (work_ / "link.zip").string(), (source / "setup.exe").string()}, &output), 0)
      << output;
  auto extracted = extract_zip(test::read_file(work_ / "link.zip"), folder_);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().message.find("symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// Expects an error from each damaged archive but does not ask for an empty folder. Changed
// compressed data leaves names and sizes intact, so it can come to light as late as during
// unpacking.
TEST_F(Archive, DamagedArchivesAreErrors) {
  std::string content(200000, 'a');
  std::string good = zip_tool({{"setup.exe", "MZ" + content}}, {"-j", "-9"});
  std::string flipped = good;
  // The local header takes 30 bytes plus 9 for "setup.exe", so the data starts at byte 39. The
  // 200002 input bytes compress to roughly 200, which puts byte 100 well inside them.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x20);  // inside the compressed data
  const std::pair<const char*, std::string> rows[] = {
      {"compressed data changed", flipped},
      {"truncated", good.substr(0, good.size() / 2)},
      {"only a local header signature", std::string("PK\x03\x04", 4) + std::string(40, '\0')},
  };
  for (const auto& [why, data] : rows) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(extract_zip(data, folder_));
  }
}

}  // namespace
}  // namespace tw::update
