// The held update folder on Windows: one process at a time (a lock file
// opened without sharing and locked with LockFileEx), links and junctions
// never followed (refused by the reparse-point attribute, removed as
// themselves), and a file that cannot be swapped while it is open.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/private_folder.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
// Older SDK headers lack this flag. It lets a process without elevation create links where the
// system's developer mode allows it.
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

fs::path make_work_dir(const char* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps parallel test runs apart, and the tick count separates folders made by
  // the same process or by a later one with a reused id.
  fs::path dir = fs::path(temp) / (std::string("tw-") + name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(GetTickCount64()));
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const fs::path& path) {
  // Binary mode, here and in write_file, keeps line ends from being translated, so the comparisons
  // see the exact bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells whether a link now stands at the given path. Callers take false as a system without links
// and pass over the case, so it does not count as a test failure.
bool make_link(const fs::path& link, const fs::path& target, bool folder) {
  // Windows keeps file links and folder links apart, so the kind has to be stated when the link is
  // made.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0 &&
         (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(PrivateFolderWin, IsHeldByOneHolderAtATime) {
  const fs::path work = make_work_dir("held");
  // Nothing has made the update folder yet, so this call must create it as well as lock it.
  auto first = hold_private_folder(work / "update");
  ASSERT_TRUE(first) << first.error().message;
  // The second attempt comes from the same process, so the hold must exclude other holders within
  // one process too, and must report busy at once and not wait for the first.
  auto second = hold_private_folder(work / "update");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::busy) << second.error().message;
  // Held, the folder can be neither removed nor renamed.
  EXPECT_FALSE(MoveFileExW((work / "update").c_str(), (work / "moved").c_str(), 0));
  // Destroying the first holder is what frees the folder. The hold that follows also shows that
  // the refused attempt and the refused rename left nothing locked behind them.
  first->reset();
  auto again = hold_private_folder(work / "update");
  EXPECT_TRUE(again) << again.error().message;
}

TEST(PrivateFolderWin, WhatIsNotARegularFileWithOneNameIsRefusedAndRemovedAsItself) {
  const fs::path work = make_work_dir("refused");
  auto held = hold_private_folder(work / "update");
  ASSERT_TRUE(held) << held.error().message;
  PrivateFolder& folder = **held;
  // The victim lies outside the held folder and stands for data that must survive each row,
  // whether the entry is another name for it or a link to it.
  write_file(work / "victim", "someone else's");

  struct Row {
    const char* why;
    // A plain function pointer is enough because the lambdas capture nothing, which is why both
    // paths are handed in as parameters. False means the entry could not be made here.
    bool (*make)(const fs::path& entry, const fs::path& work);
  };
  const Row rows[] = {
      {"a folder with a file in it",
       [](const fs::path& entry, const fs::path&) {
         fs::create_directories(entry / "inner");
         write_file(entry / "inner" / "x", "x");
         return true;
       }},
      {"a second name of a file elsewhere",
       [](const fs::path& entry, const fs::path& w) {
         return CreateHardLinkW(entry.c_str(), (w / "victim").c_str(), nullptr) != 0;
       }},
      {"a symbolic link to a file elsewhere",
       [](const fs::path& entry, const fs::path& w) { return make_link(entry, w / "victim", false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Every row uses the same entry name, so the removal at the end of a row also clears the way
    // for the next one.
    const fs::path entry = work / "update" / "release.part";
    if (!row.make(entry, work)) {
      std::printf("this system cannot make %s here\n", row.why);
      continue;
    }
    // Both ways of opening an existing entry are tried, since a check made only for reading would
    // still let an append reach the victim through its second name or a link.
    for (FileAccess access : {FileAccess::read, FileAccess::append}) {
      auto opened = folder.open("release.part", access);
      ASSERT_FALSE(opened);
      // Windows opens a symbolic link itself and refuses it by its
      // attributes; wine cannot open a file link at all and finds nothing.
      // Either way nothing is read or written through it.
      EXPECT_TRUE(opened.error().kind == ErrorKind::malformed || opened.error().kind == ErrorKind::not_found)
          << opened.error().message;
    }
    // Removal must succeed on the very entries that open refuses. The folder goes together with
    // its contents, while a link or second name goes alone, so the victim still reads the same
    // afterwards.
    ASSERT_TRUE(folder.remove("release.part"));
    EXPECT_EQ(GetFileAttributesW(entry.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_file(work / "victim"), "someone else's");
  }
}

TEST(PrivateFolderWin, AFolderLinkIsReplacedByARealFolder) {
  const fs::path work = make_work_dir("folder-link");
  fs::create_directories(work / "elsewhere");
  // The linked folder holds a file with the name that is opened later, so following the link would
  // be noticed as an open that succeeds.
  write_file(work / "elsewhere" / "release.part", "elsewhere's");
  // The link has to be in place before the folder is held, because its replacement happens during
  // that call.
  if (!make_link(work / "update", work / "elsewhere", true)) GTEST_SKIP() << "no symbolic links on this system";
  auto held = hold_private_folder(work / "update");
  ASSERT_TRUE(held) << held.error().message;
  // GetFileAttributesW describes the entry itself and not a link's target, so these bits tell a
  // real folder from a link to one.
  const DWORD attributes = GetFileAttributesW((work / "update").c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // The new folder starts empty, so this open has to fail. The old target keeps its file, which
  // shows that only the link was removed and not what it led to.
  EXPECT_FALSE((*held)->open("release.part", FileAccess::read));
  EXPECT_EQ(read_file(work / "elsewhere" / "release.part"), "elsewhere's");
}

TEST(PrivateFolderWin, TheOpenFileIsTheOneMovedAndCannotBeSwappedMeanwhile) {
  const fs::path work = make_work_dir("move");
  auto held = hold_private_folder(work / "update");
  ASSERT_TRUE(held) << held.error().message;
  auto file = (*held)->open("release.part", FileAccess::create);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE((*file)->append("verified "));
  ASSERT_TRUE((*file)->append("bytes"));
  auto size = (*file)->size();
  ASSERT_TRUE(size);
  // "verified " is 9 bytes and "bytes" is 5, so a total of 14 shows that the second append
  // continued after the first and did not overwrite it.
  EXPECT_EQ(*size, 14u);

  // Open, the file can be neither replaced nor renamed by name.
  write_file(work / "other", "other bytes");
  // If this replacement went through, the bytes that were checked and the bytes later moved out
  // could differ.
  EXPECT_FALSE(
      MoveFileExW((work / "other").c_str(), (work / "update" / "release.part").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(MoveFileExW((work / "update" / "release.part").c_str(), (work / "renamed").c_str(), 0));

  fs::create_directories(work / "target");
  // The move is given the open file as well as its name, so there is no moment between closing and
  // moving in which another file could take the name.
  auto moved = (*held)->move_out(**file, "release.part", work / "target" / "setup.exe");
  ASSERT_TRUE(moved) << moved.error().message;
  // The handle is given up before the result is read by path, so the read does not depend on how
  // the open file is shared.
  file->reset();
  EXPECT_EQ(read_file(work / "target" / "setup.exe"), "verified bytes");
  EXPECT_EQ(GetFileAttributesW((work / "update" / "release.part").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tw::platform
