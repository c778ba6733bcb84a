// The update folder against what it may find on disk and what a server may
// answer, through the real apply_update over HTTPS on loopback: links, pipes,
// folders and other users' files where the download's files belong, another
// run holding the folder, answers that run past what they announce or change
// the file under a range, and a stored validator that is not one. In every
// row nothing outside the update folder changes, and whatever is started is
// the verified installer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_folder.h"
#include "test_support.h"
#include "update/partial_download.h"
#include "update/updater.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* manifest_path = "/downloads/windows/latest.json";
constexpr const char* release_path = "/downloads/setup.exe";
constexpr uid_t other_user = 4242;

// Everything below `folder` as the system sees it without following links:
// kind, owner, permissions, and a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Maps each path relative to `folder` to its facts, so two snapshots compare with ==. Times and
  // link counts are left out on purpose: reading a file, or removing its second name inside the
  // update folder, does not count as a change.
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to folders by default, so a link is recorded as one
  // entry and what lies behind it stays out.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    // Folders and pipes get no content. Opening a pipe for reading would block here until some
    // writer came.
    if (S_ISLNK(st.st_mode))
      facts += fs::read_symlink(entry.path()).string();
    else if (S_ISREG(st.st_mode))
      facts += test::read_file(entry.path());
    out[entry.path().lexically_relative(folder).string()] = facts;
  }
  return out;
}

// Filled by the start_program hook that update() installs. It keeps bytes instead of paths, so a
// test can compare what would have run even if the file is moved or removed afterwards.
struct Started {
  std::vector<std::string> programs;  // the bytes of each program started
};

// Sets up a signed release on a local HTTPS server and four places on disk: the temp root for
// installers, the update folder `cache_`, and `outside_`, which stands for everything that must
// stay unchanged, all below `work_`. A test prepares `cache_`, calls update(), then looks at the
// started bytes, at release_ranges() and at snapshot(outside_).
class UpdateFolder : public ::testing::Test {
 protected:
  // The order matters: the signature needs the key and the file on disk, and the manifest needs
  // the signature and the server's origin.
  void SetUp() override {
    work_ = test::make_work_dir("update-folder");
    server_.emplace(test::make_work_dir("update-folder-server"));
    key_ = test::make_minisign_key(work_, "release");
    temp_root_ = work_ / "user-temp";
    // Only a path at this point. The folder is not created here, so that a row can put a link or a
    // plain file in its place, or leave it to apply_update.
    cache_ = work_ / "cache" / "update";
    outside_ = work_ / "outside";
    fs::create_directories(temp_root_);
    fs::create_directories(outside_);
    test::write_file(outside_ / "victim", "someone else's file");

    // The length is given because the literal contains a zero byte; without it the string would
    // end after three bytes.
    installer_ = std::string("MZ\x90\x00", 4);
    // Running numbers make the content differ from place to place, so a download continued at a
    // wrong offset gives a different file. The loop ends at 200,004 bytes: 4 for the header,
    // 38,890 for the numbers 0 to 9999, and 32,222 numbers of five digits. Half of it is 100,002.
    for (int i = 0; installer_.size() < 200'000; ++i) installer_ += std::to_string(i);
    test::write_file(work_ / "setup.exe", installer_);
    // The trusted comment carries the version, which has to agree with the version in the manifest
    // below or the release is refused.
    signature_ = test::base64(test::minisign_sign(key_, work_ / "setup.exe", "timestamp:1\tversion:1.0.3", false));
    test::write_file(server_->data_dir() / "installer.bin", installer_);
    serve_installer();
    url_ = server_->origin() + release_path;
    // This route stays the same for the whole test; the rows change only the route of the release
    // itself.
    server_->route(manifest_path,
                   {{"body", json{{"version", "1.0.3"},
                                  {"platforms", {{"windows-x86_64", {{"url", url_}, {"signature", signature_}}}}}}
                                 .dump()}});
  }

  void serve_installer(json extra = json::object()) {
    json route = {{"body_file", "installer.bin"}, {"etag", "\"r1\""}, {"ranges", true}};
    // Keys in `extra` replace those above and new ones are added. Each call sets the whole route
    // again, which also undoes what an earlier row served.
    route.update(extra);
    server_->route(release_path, route);
  }

  // The information a partial download of this release would carry.
  std::string info(const std::string& etag = "\"r1\"") const {
    // URL, signature and version equal what the manifest offers, and the default ETag equals the
    // one serve_installer sends, so a partial file with this information is continued. There is no
    // "size" entry; a row that needs one adds it.
    return json{{"url", url_}, {"signature", signature_}, {"version", "1.0.3"}, {"etag", etag}, {"last_modified", ""}}
        .dump();
  }
  // A partial download of this release: its first half, and its information.
  void leave_partial(const std::string& etag = "\"r1\"") {
    fs::create_directories(cache_);
    // That is 100,002 bytes of the real installer, so a continued download asks for
    // "bytes=100002-".
    test::write_file(cache_ / partial_file_name, installer_.substr(0, installer_.size() / 2));
    test::write_file(cache_ / partial_info_name, info(etag));
  }

  // find_update, then apply_update into cache_, recording every start.
  Result<void> update(Started& started, const std::function<void(InstallHooks&)>& adjust = {}) {
    // Errors of all three steps come back through the one result, and an empty offer is turned
    // into an error, so a test that expects success cannot pass without an installation.
    UpdaterOptions o;
    o.settings.endpoints = {server_->origin() + manifest_path};
    o.settings.pubkey = key_.setting;
    o.current_version = version::parse_version("1.0.2").value();
    o.product_name = "Tide-Wise";
    o.installer_kind = config::InstallerKind::nsis;
    o.http.trusted_ca_pem = server_->certificate_pem();
    o.check_timeout = 10s;
    o.download_stall_timeout = 10s;
    auto updater = set_up_updater(o);
    if (!updater) return std::unexpected(updater.error());
    auto pending = find_update(*updater);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return fail(ErrorKind::not_found, "nothing offered");
    InstallHooks h;
    // Reports success without starting anything. The file is read inside the hook because that is
    // the moment at which its content counts.
    h.start_program = [&started](const platform::ProgramStart& start) {
      started.programs.push_back(test::read_file(start.program));
      return Result<void>{};
    };
    // Returns instead of ending the process, so apply_update comes back to the test.
    h.exit_process = [](int) {};
    h.temp_root = temp_root_;
    h.download_folder = cache_;
    // Pauses between attempts take no time. A row can replace this hook to change the server
    // between two attempts.
    h.sleep = [](std::chrono::milliseconds) {};
    // Runs last so that a test can override any hook set above.
    if (adjust) adjust(h);
    return apply_update(*updater, **pending, h);
  }

  // The requests for the release: their Range headers ("" when none).
  std::vector<std::string> release_ranges() const {
    // One entry per request, in the order of the server's log. An empty list means the release was
    // never asked for, while a list holding one "" means it was downloaded once from the start.
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
      if (r["target"] == release_path) out.push_back(r["headers"].value("range", ""));
    return out;
  }

  fs::path work_, temp_root_, cache_, outside_;
  std::optional<test::HttpsServer> server_;
  test::MinisignKey key_;
  std::string installer_, signature_, url_;
};

// In each row the found state must not stop the update: the installer is downloaded whole,
// verified and started, and the foreign object is neither read as a partial file nor written
// through.
TEST_F(UpdateFolder, WhatIsFoundInTheFolderIsNeverFollowedAndTheDownloadStartsOver) {
  struct Row {
    const char* why;
    std::function<void()> prepare;
    // Giving a file to another user needs root; without it such a row is skipped with a note and
    // the others still run.
    bool needs_root = false;
  };
  const std::string half = installer_.substr(0, installer_.size() / 2);
  const Row rows[] = {
      {"the partial file is a link to a file elsewhere",
       [&] {
         leave_partial();
         // The name has to be free first, because creating a link fails when it exists. Appending
         // through this link would change the victim, which the snapshot of `outside_` would show.
         fs::remove(cache_ / partial_file_name);
         fs::create_symlink(outside_ / "victim", cache_ / partial_file_name);
       }},
      {"the partial file has a second name elsewhere",
       [&] {
         leave_partial();
         // The bytes are a valid first half and the file is a regular one, so only its link count
         // of 2 speaks against it. Appending to it would also change the twin.
         test::write_file(outside_ / "twin", half);
         fs::remove(cache_ / partial_file_name);
         fs::create_hard_link(outside_ / "twin", cache_ / partial_file_name);
       }},
      {"its information is a link to a file elsewhere",
       [&] {
         leave_partial();
         // The information itself is valid, so the link is the only reason not to use it.
         test::write_file(outside_ / "info.json", info());
         fs::remove(cache_ / partial_info_name);
         fs::create_symlink(outside_ / "info.json", cache_ / partial_info_name);
       }},
      {"the update folder is a link to a folder elsewhere",
       [&] {
         fs::create_directories(outside_ / "elsewhere");
         fs::permissions(outside_ / "elsewhere", fs::perms::all);
         // Both files form a partial download that could be continued if the link were followed.
         // The single request without a Range shows that they were not used.
         test::write_file(outside_ / "elsewhere" / partial_file_name, half);
         test::write_file(outside_ / "elsewhere" / partial_info_name, info());
         // Only the parent is created: the last part of the path must be free for the link.
         fs::create_directories(cache_.parent_path());
         fs::create_directory_symlink(outside_ / "elsewhere", cache_);
       }},
      {"the update folder is a file",
       [&] {
         fs::create_directories(cache_.parent_path());
         test::write_file(cache_, "not a folder");
       }},
      {"its information is a pipe",
       [&] {
         leave_partial();
         fs::remove(cache_ / partial_info_name);
         // A plain open for reading would wait for a writer that never comes, so following this
         // entry would show as a hang, not as a failed check.
         test::make_fifo(cache_ / partial_info_name);
       }},
      {"the partial file is a pipe",
       [&] {
         leave_partial();
         fs::remove(cache_ / partial_file_name);
         test::make_fifo(cache_ / partial_file_name);
       }},
      {"the partial file is a folder with files in it",
       [&] {
         leave_partial();
         fs::remove(cache_ / partial_file_name);
         fs::create_directories(cache_ / partial_file_name / "inner");
         test::write_file(cache_ / partial_file_name / "inner" / "x", "x");
         // Clearing this folder has to remove the link itself; following it would reach the victim
         // outside.
         fs::create_symlink(outside_ / "victim", cache_ / partial_file_name / "link");
       }},
      {"the partial file belongs to another user",
       [&] {
         leave_partial();
         ASSERT_EQ(lchown((cache_ / partial_file_name).c_str(), other_user, other_user), 0);
       },
       true},
      {"the update folder belongs to another user",
       [&] {
         leave_partial();
         ASSERT_EQ(lchown(cache_.c_str(), other_user, other_user), 0);
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.needs_root && geteuid() != 0) {
      std::printf("skipped without root: %s\n", row.why);
      continue;
    }
    // Removes the parent so that a link, a file or a folder at `cache_` goes as well. remove_all
    // deletes links without following them, so `outside_` keeps what earlier rows put there.
    fs::remove_all(cache_.parent_path());
    // Empties the server's request log, so release_ranges() sees this row's requests alone.
    fs::remove(server_->data_dir() / "requests.jsonl");
    row.prepare();
    // Taken after prepare(), which itself adds files to `outside_`.
    const auto outside_before = snapshot(outside_);

    Started started;
    auto result = update(started);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(started.programs.size(), 1u);
    EXPECT_EQ(started.programs[0], installer_) << "only the verified installer is started";
    EXPECT_EQ(release_ranges(), std::vector<std::string>{""}) << "nothing found there is continued";
    EXPECT_EQ(snapshot(outside_), outside_before) << "nothing outside the update folder changes";
    // For the row with the linked folder this shows that the link did not stay in place.
    EXPECT_FALSE(fs::is_symlink(cache_));
  }
}

// Each row gives the requests it expects in order, so the test shows not only whether the update
// succeeds but also when a partial file is continued and when it is given up.
TEST_F(UpdateFolder, AnswersAreHeldToWhatTheyAnnounce) {
  const std::uint64_t size = installer_.size(), half = size / 2;
  struct Row {
    const char* why;
    std::function<void()> prepare;
    std::function<void(InstallHooks&)> adjust;
    bool installs;
    std::vector<std::string> ranges;
    const char* message_part;  // of the error, when it does not install
  };
  const Row rows[] = {
      {"a 206 that never ends is a broken answer: the partial file goes",
       [&] {
         leave_partial();
         // Status, Content-Range and ETag are all what a correct continuation would have. Only the
         // body is wrong, as it runs past the announced last byte, and that ends the update with
         // an error.
         server_->route(release_path, {{"mode", "endless"},
                                       {"status", 206},
                                       {"headers",
                                        {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                                               std::to_string(size - 1) + "/" + std::to_string(size)},
                                         {"ETag", "\"r1\""}}}});
       },
       {},
       false,
       {"bytes=" + std::to_string(half) + "-"},
       "more than"},
      {"a 206 for a file of another length than the first answer starts over",
       [&] {
         // The first answer is another file (same validator), cut half-way;
         // before the range request the server swaps in the installer.
         test::write_file(server_->data_dir() / "other.bin", std::string(size + 5000, 'o'));
         // The first answer announces 205,004 bytes and stops after 100,002. The sleep hook then
         // puts the installer in place, so the request for "bytes=100002-" is answered for a file
         // of 200,004 bytes. The totals disagree although the ETag is the same, so the stored half
         // is dropped and a third request without a Range fetches the whole file.
         server_->route(release_path,
                        {{"body_file", "other.bin"}, {"etag", "\"r1\""}, {"ranges", true}, {"cuts", {half}}});
       },
       [&](InstallHooks& h) { h.sleep = [&](std::chrono::milliseconds) { serve_installer(); }; },
       true,
       {"", "bytes=" + std::to_string(half) + "-", ""},
       ""},
      {"a 206 for a file of another length than the stored one starts over",
       [&] {
         fs::create_directories(cache_);
         test::write_file(cache_ / partial_file_name, std::string(half, 'o'));
         // The stored size of 205,004 is the only thing that contradicts the server's answer of
         // 200,004: the ETag still matches. Were the size ignored, the 'o' bytes would be joined
         // to the installer's second half.
         json stored = json::parse(info());
         stored["size"] = size + 5000;
         test::write_file(cache_ / partial_info_name, stored.dump());
       },
       {},
       true,
       {"bytes=" + std::to_string(half) + "-", ""},
       ""},
      {"a stored ETag holding a line break is not sent",
       [&] { leave_partial("\"r1\"\r\nX-Injected: yes"); },
       {},
       true,
       {""},
       ""},
      {"a stored date that is no HTTP date is not sent",
       [&] {
         // An empty ETag leaves the date as the only validator. As it cannot be used, the download
         // starts from the beginning.
         leave_partial("");
         json stored = json::parse(info(""));
         stored["last_modified"] = "yesterday\r\nX-Injected: yes";
         test::write_file(cache_ / partial_info_name, stored.dump());
       },
       {},
       true,
       {""},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::remove_all(cache_.parent_path());
    fs::remove(server_->data_dir() / "requests.jsonl");
    // Restores the normal route before prepare(), since an earlier row may have replaced it and
    // some rows rely on it.
    serve_installer();
    row.prepare();
    const auto outside_before = snapshot(outside_);

    Started started;
    std::vector<DownloadProgress> reports;
    auto result = update(started, [&](InstallHooks& h) {
      h.on_progress = [&reports](const DownloadProgress& p) { reports.push_back(p); };
      // Rows without an adjustment hold an empty std::function, and calling that would throw.
      if (row.adjust) row.adjust(h);
    });
    if (row.installs) {
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_EQ(started.programs.size(), 1u);
      EXPECT_EQ(started.programs[0], installer_);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(row.message_part), std::string::npos) << result.error().message;
      EXPECT_TRUE(started.programs.empty());
      EXPECT_FALSE(fs::exists(cache_ / partial_file_name)) << "a broken answer leaves nothing to continue";
    }
    EXPECT_EQ(release_ranges(), row.ranges);
    // Header names are in lower case in the log. A line break that got through would make the
    // server see the rest of the stored value as a header of its own.
    for (const auto& r : server_->requests()) EXPECT_FALSE(r["headers"].contains("x-injected"));
    for (const auto& p : reports) {
      // The total is optional; a report without one has nothing to compare with.
      if (p.total) {
        EXPECT_LE(p.received, *p.total) << "progress never shows more than the total";
      }
    }
    EXPECT_EQ(snapshot(outside_), outside_before);
  }
}

TEST_F(UpdateFolder, AFolderHeldByAnotherRunIsLeftAlone) {
  leave_partial();
  // Another run holds the folder: its partial file is its own.
  auto other_run = platform::hold_private_folder(cache_);
  ASSERT_TRUE(other_run) << other_run.error().message;
  // Taken while the folder is held, so anything that holding it creates is already part of the
  // picture.
  const auto before = snapshot(cache_);
  Started started;
  auto refused = update(started);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::busy);
  EXPECT_TRUE(started.programs.empty());
  EXPECT_TRUE(release_ranges().empty()) << "nothing is downloaded";
  EXPECT_EQ(snapshot(cache_), before);

  // Once it ended, the next run continues what it left and installs.
  other_run->reset();
  // The same update succeeds now, so the refusal came from the hold and not from what lay in the
  // folder.
  auto installed = update(started);
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_EQ(started.programs.size(), 1u);
  EXPECT_EQ(started.programs[0], installer_);
  // The refused run left the partial file untouched, so this one asks for the second half only,
  // "bytes=100002-".
  EXPECT_EQ(release_ranges(), std::vector<std::string>{"bytes=" + std::to_string(installer_.size() / 2) + "-"});
}

TEST_F(UpdateFolder, TwoRunsAtOnceStartOneInstaller) {
  // The first run's download trickles, so that the second starts meanwhile.
  server_->route(release_path, {{"body_file", "installer.bin"}, {"etag", "\"r1\""}, {"ranges", true}});
  Started first_started, second_started;
  std::optional<Result<void>> second;
  // Progress is reported repeatedly; the flag lets only the first report start the second run.
  bool second_ran = false;
  auto first = update(first_started, [&](InstallHooks& h) {
    h.on_progress = [&](const DownloadProgress&) {
      if (second_ran) return;
      second_ran = true;
      // The second run is started inside the first one's progress callback, on the same thread.
      // The first is therefore certain to be in its download and to hold the folder, with no
      // dependence on timing. The flag is set before this call.
      second = update(second_started);
    };
  });
  ASSERT_TRUE(first) << first.error().message;
  // Stays empty if the first run reported no progress, in which case the second was never tried.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind, ErrorKind::busy);
  EXPECT_TRUE(second_started.programs.empty());
  ASSERT_EQ(first_started.programs.size(), 1u);
  EXPECT_EQ(first_started.programs[0], installer_);
}

// The held folder's own promises, below apply_update.
TEST(PrivateFolder, AFileIsMovedOnlyIfItIsTheOneOpened) {
  const fs::path work = test::make_work_dir("private-folder");
  auto held = platform::hold_private_folder(work / "held");
  ASSERT_TRUE(held) << held.error().message;
  // The first * takes the value out of the result, the second follows the pointer to the folder.
  auto& folder = **held;
  auto opened = folder.open("release.part", platform::FileAccess::create);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE((*opened)->append("verified bytes"));

  // Another file takes the name after the bytes were verified.
  test::write_file(work / "held" / "swap", "other bytes");
  // The opened file loses its name but stays open with the verified bytes, while the name now
  // leads to the other file. A move that went by name alone would deliver the wrong bytes.
  fs::rename(work / "held" / "swap", work / "held" / "release.part");
  fs::create_directories(work / "target");
  auto moved = folder.move_out(**opened, "release.part", work / "target" / "installer.exe");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::verification);
  EXPECT_FALSE(fs::exists(work / "target" / "installer.exe"));
  // The refusal also leaves the other file where it is, neither moved nor deleted.
  EXPECT_EQ(test::read_file(work / "held" / "release.part"), "other bytes");

  // Without a swap it is this file that arrives.
  auto fresh = folder.open("fresh", platform::FileAccess::create);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->append("verified bytes"));
  ASSERT_TRUE(folder.move_out(**fresh, "fresh", work / "target" / "installer.exe"));
  EXPECT_EQ(test::read_file(work / "target" / "installer.exe"), "verified bytes");
  EXPECT_FALSE(fs::exists(work / "held" / "fresh"));
}

TEST(PrivateFolder, OnlyARegularFileOfThisUserWithOneNameIsAccepted) {
  struct Row {
    platform::FileFacts facts;
    bool accepted;
  };
  // The facts are, in order: regular file, owned by this user, number of names. Each refused row
  // breaks exactly one of them, so each condition is tested by itself.
  const Row rows[] = {
      {{true, true, 1}, true},   {{false, true, 1}, false},  // a link, a pipe, a folder, a device
      {{true, false, 1}, false},                             // another user's
      {{true, true, 2}, false},                              // a second name elsewhere
      {{true, true, 0}, false},                              // no name left
  };
  // file_refusal returns a reason or nothing, so an absent value means the file is accepted.
  for (const auto& row : rows)
    EXPECT_EQ(!platform::file_refusal(row.facts).has_value(), row.accepted)
        << row.facts.regular << row.facts.owned_by_user << row.facts.links;
}

}  // namespace
}  // namespace tw::update
