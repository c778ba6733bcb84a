// One program per user session: what a start decides from its claim, and the
// POSIX claim itself (a lock in the user's runtime folder and a socket beside
// it through which a later start asks the first to raise its window).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/instance.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using platform::InstanceRole;

TEST(StartDecision, OnlyAFirstStartOrOneWithoutAnyClaimRuns) {
  struct Row {
    const char* why;
    Result<InstanceRole> claim;
    app::StartDecision decision;
  };
  const Row rows[] = {
      {"first", InstanceRole::first, app::StartDecision::run},
      {"handed over", InstanceRole::handed_over, app::StartDecision::end},
      {"another runs but did not answer", fail(ErrorKind::busy, "no answer"), app::StartDecision::end},
      {"no private runtime folder", fail(ErrorKind::io, "no folder"), app::StartDecision::run},
  };
  for (const auto& row : rows) EXPECT_EQ(app::decide_start(row.claim), row.decision) << row.why;
}

// Each test claims names of its own: a claim lasts as long as the process.
std::string unique_name(const char* what) {
  return std::string("com.tidewise.test.") + what + "." + std::to_string(getpid());
}

TEST(SingleInstancePosix, ALaterStartAsksTheFirstToRaiseItsWindow) {
  const fs::path runtime = test::make_work_dir("runtime");
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string name = unique_name("raise");

  std::atomic<int> raised{0};
  auto first = platform::claim_single_instance(name, [&raised] { ++raised; });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, InstanceRole::first);
  EXPECT_TRUE(fs::exists(runtime / (name + ".lock")));

  for (int start = 1; start <= 2; ++start) {
    auto later = platform::claim_single_instance(name, [] { ADD_FAILURE() << "a later start is never asked"; });
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(*later, InstanceRole::handed_over);
    EXPECT_EQ(raised.load(), start) << "the first answers only after it was asked";
  }
}

TEST(SingleInstancePosix, AnUnsoundRuntimeFolderIsNotUsed) {
  const fs::path work = test::make_work_dir("runtime-unsound");
  fs::create_directories(work / "open");
  fs::permissions(work / "open", fs::perms::all, fs::perm_options::replace);
  fs::create_directories(work / "private");
  fs::permissions(work / "private", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(work / "private", work / "link");
  struct Row {
    const char* why;
    std::string value;
  };
  const Row rows[] = {
      {"writable by everyone", (work / "open").string()},
      {"a link", (work / "link").string()},
      {"relative", "relative/runtime"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    setenv("XDG_RUNTIME_DIR", row.value.c_str(), 1);
    const std::string name = unique_name("unsound") + "." + std::to_string(n++);
    auto claim = platform::claim_single_instance(name, [] {});
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_EQ(*claim, InstanceRole::first);
    EXPECT_TRUE(fs::is_empty(work / "open"));
    EXPECT_TRUE(fs::is_empty(work / "private"));
    // The fallback: a private folder of the program's own.
    const fs::path own = fs::path("/tmp") / (name + "-" + std::to_string(geteuid()));
    EXPECT_TRUE(fs::exists(own / (name + ".lock")));
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(own);
  }
}

}  // namespace
}  // namespace tw
