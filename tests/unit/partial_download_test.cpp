// The resumable download over HTTPS on loopback: a server that cuts
// transfers at chosen offsets, honours or ignores ranges and changes its
// validators; what is on disk, what was asked for and what was served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "update/partial_download.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs download_release against an HTTPS server on loopback and compares three records: the files
// on disk, the requests the server logged, and the waits and progress reports the option hooks
// collected. A test sets the answer with serve(), may plant an earlier attempt with
// leave_partial(), downloads, and then reads ranges() and served(). The server's log grows over
// all downloads of one test, so a test that checks it case by case deletes requests.jsonl in
// between. The body is 300,000 bytes, so half is 150,000, the offset that many expected Range
// headers name.
constexpr std::size_t file_bytes = 300'000;

// Hashes the whole buffer in one unkeyed call, as an independent reference for the digest the
// download reports. The output length is an input of BLAKE2b, so a different array size would give
// an unrelated digest, not a prefix of this one.
std::array<std::uint8_t, blake2b_512_bytes> blake2b(std::string_view data) {
  std::array<std::uint8_t, blake2b_512_bytes> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return digest;
}

class PartialDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // of a process on; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    work_ = test::make_work_dir("partial-download");
    server_.emplace(test::make_work_dir("partial-download-server"));
    data_.resize(file_bytes);
    // The pattern repeats only every 2048 bytes, because 7919 is odd and the low 11 bits of the
    // product decide the byte. A continuation joined at a slightly wrong offset therefore changes
    // the content and fails the comparison, which constant filler would hide. Byte 1, for example,
    // is 7919 >> 3 = 989, cut to 221.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 7919) >> 3);
    test::write_file(server_->data_dir() / "release.bin", data_);
    // The URL holds the server's origin, so server_ has to be running before the identity can be
    // formed.
    identity_ = {server_->origin() + "/release.bin", "c2lnbmF0dXJl", "1.0.3"};
  }

  // The release route with these extra fields (etag "v1" and ranges honoured unless replaced).
  void serve(json extra = json::object()) {
    json route = {{"body_file", "release.bin"}, {"etag", "\"v1\""}, {"ranges", true}};
    // update() overwrites a default of the same key and keeps the others, so serve({{"ranges",
    // false}}) still sends the body and the "v1" ETag.
    route.update(extra);
    server_->route("/release.bin", route);
  }

  DownloadOptions options() {
    DownloadOptions o;
    o.folder = work_ / "cache" / "update";
    o.http.trusted_ca_pem = server_->certificate_pem();
    o.stall_timeout = 10s;
    // The hook records the wait and returns at once, so tests can check the pauses without
    // spending them. Both hooks write into the fixture, which must outlive any download that uses
    // these options.
    o.sleep = [this](std::chrono::milliseconds wait) { waits_.push_back(wait); };
    o.on_progress = [this](const DownloadProgress& p) { progress_.push_back(p); };
    return o;
  }

  // Leaves `bytes` of a partial download of `identity` with validator `etag` on disk.
  void leave_partial(std::string_view bytes, const ReleaseIdentity& identity, const std::string& etag = "\"v1\"") {
    fs::create_directories(options().folder);
    test::write_file(options().folder / partial_file_name, bytes);
    // URL, signature and version must all equal those of the release asked for, or the partial
    // file is dropped. With last_modified empty, the ETag is the only validator a continuation can
    // send.
    test::write_file(options().folder / partial_info_name, json{{"url", identity.url},
                                                                {"signature", identity.signature},
                                                                {"version", identity.version},
                                                                {"etag", etag},
                                                                {"last_modified", ""}}
                                                               .dump());
  }

  // A failed ASSERT leaves only this helper: the reads through done below are skipped, but the
  // calling test goes on.
  void expect_complete(const Result<DownloadedRelease>& done) {
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->size, data_.size());
    EXPECT_EQ(test::read_file(done->file), data_);
    EXPECT_EQ(done->digest, blake2b(data_));
  }

  // Range header of each request ("" when none) and the bytes served in all.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r["headers"].value("range", ""));
    return out;
  }
  std::uint64_t served() const {
    std::uint64_t total = 0;
    // contains() comes first because operator[] on a const json requires the key to exist; a
    // request logged without a served object adds nothing.
    for (const auto& r : server_->requests())
      if (r.contains("served") && r["served"].is_object()) total += r["served"]["bytes"].get<std::uint64_t>();
    return total;
  }

  fs::path work_;
  std::optional<test::HttpsServer> server_;
  std::string data_;
  ReleaseIdentity identity_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<DownloadProgress> progress_;
};

TEST_F(PartialDownload, DownloadsToAnOwnerOnlyFolderWithTheDigestAndTheValidators) {
  serve({{"last_modified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
  auto done = download_release(identity_, options());
  expect_complete(done);
  // The mask leaves the nine permission bits, so equality means exactly 0700: a single group or
  // other bit fails the test.
  EXPECT_EQ(fs::status(options().folder).permissions() & fs::perms::all, fs::perms::owner_all);
  json info = json::parse(test::read_file(options().folder / partial_info_name));
  EXPECT_EQ(info["url"], identity_.url);
  EXPECT_EQ(info["signature"], identity_.signature);
  EXPECT_EQ(info["etag"], "\"v1\"");
  EXPECT_EQ(info["last_modified"], "Tue, 15 Dec 2026 10:00:00 GMT");
  auto requests = server_->requests();
  // An ASSERT, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_FALSE(requests[0]["headers"].contains("range"));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().received, data_.size());
  EXPECT_EQ(progress_.back().total, data_.size());
  EXPECT_EQ(progress_.back().resumed_from, 0u);
}

TEST_F(PartialDownload, ACutWithinARunIsContinuedWithARangeRequest) {
  // Cut twice, at half and at three quarters: two continuations.
  serve({{"cuts", {file_bytes / 2, file_bytes * 3 / 4}}});
  auto done = download_release(identity_, options());
  expect_complete(done);
  // Each continuation starts at the size reached so far: the first transfer ends at 150,000, the
  // second adds 75,000, and the third starts at 225,000.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=150000-", "bytes=225000-"}));
  for (const auto& r : server_->requests()) {
    if (r["headers"].contains("range")) {
      EXPECT_EQ(r["headers"]["if-range"], "\"v1\"");
    }
  }
  // 150,000 + 75,000 + 75,000 bytes: nothing was sent twice.
  EXPECT_EQ(served(), data_.size());
  // One wait before each continuation, the second twice as long as the first.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
  EXPECT_EQ(progress_.back().resumed_from, file_bytes * 3 / 4);  // the page says it resumed
}

TEST_F(PartialDownload, AfterTooManyCutsThePartialFileStaysForTheNextRun) {
  // Six cuts are prepared but only five requests are made, so the last cut is never reached and
  // the file ends at the fifth, 140,000.
  serve({{"cuts", {100'000, 110'000, 120'000, 130'000, 140'000, 150'000}}});
  auto first = download_release(identity_, options());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::network);
  EXPECT_EQ(ranges().size(), 5u);  // the first request and max_resumes_per_run more
  EXPECT_EQ(fs::file_size(options().folder / partial_file_name), 140'000u);

  // The next run: the same release is offered, and continued from the partial size.
  serve();
  auto second = download_release(identity_, options());
  expect_complete(second);
  EXPECT_EQ(ranges().back(), "bytes=140000-");
  // The log was not cleared, so this total covers both runs: about 140,000 bytes of the first and
  // 160,000 of the second, with a bound of 306,000. Starting over would exceed it.
  EXPECT_LE(served(), data_.size() * 102 / 100);
  EXPECT_EQ(progress_.back().resumed_from, 140'000u);
}

TEST_F(PartialDownload, AnswersThatDoNotContinueThePartialFileStartOver) {
  struct Row {
    const char* why;
    json route;
    std::string partial;  // what is on disk before
    std::vector<std::string> expected_ranges;
  };
  const std::string half = data_.substr(0, file_bytes / 2);
  // One expected range means that the answer to the range request was itself the whole file and
  // replaced what was on disk. Two mean that the answer was unusable, a 206 with another validator
  // or a 416, and a second request without Range followed. In the 416 row the planted file has
  // 300,005 bytes, so the offset asked for lies past the end.
  const Row rows[] = {
      {"the server ignores Range", {{"ranges", false}}, half, {"bytes=150000-"}},
      {"the file changed (new ETag, If-Range no longer matches)", {{"etag", "\"v2\""}}, half, {"bytes=150000-"}},
      {"206 with another validator", {{"etag", "\"v2\""}, {"ignore_if_range", true}}, half, {"bytes=150000-", ""}},
      {"range past the end (416)", json::object(), data_ + "extra", {"bytes=300005-", ""}},
      {"garbage on disk that a 200 replaces", {{"ranges", false}}, std::string(1000, 'x'), {"bytes=1000-"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::remove_all(server_->data_dir() / "requests.jsonl");
    // The planted information says "v1", which is what makes the rows serving "v2" a mismatch. It
    // also overwrites the finished download of the row before.
    leave_partial(row.partial, identity_);
    serve(row.route);
    auto done = download_release(identity_, options());
    expect_complete(done);
    EXPECT_EQ(ranges(), row.expected_ranges);
  }
}

TEST_F(PartialDownload, APartialFileOfAnotherReleaseIsRemovedFirst) {
  const std::string half = data_.substr(0, file_bytes / 2);
  const ReleaseIdentity others[] = {
      {identity_.url, "b3RoZXI=", identity_.version},                            // another signature
      {server_->origin() + "/old.bin", identity_.signature, identity_.version},  // another address
      {identity_.url, identity_.signature, "1.0.2"},                             // another version
  };
  serve();
  for (const auto& other : others) {
    SCOPED_TRACE(other.url + " " + other.signature + " " + other.version);
    fs::remove_all(server_->data_dir() / "requests.jsonl");
    // The planted bytes are the correct first half, so only the identity can be the reason for
    // starting over.
    leave_partial(half, other);
    expect_complete(download_release(identity_, options()));
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
  }
  // Information that is not this program's: also a fresh start.
  fs::remove_all(server_->data_dir() / "requests.jsonl");
  test::write_file(options().folder / partial_file_name, half);
  // The text breaks off inside the object and does not parse, so there is no identity to compare.
  test::write_file(options().folder / partial_info_name, "{\"url\": 5");
  expect_complete(download_release(identity_, options()));
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
}

TEST_F(PartialDownload, WithoutAValidatorNothingIsContinued) {
  // No ETag, no Last-Modified: a range could splice two different files.
  serve({{"etag", ""}, {"cuts", {file_bytes / 2}}});
  // The second request starts at byte 0 again and must get past 150,000, so this relies on the
  // server using each cut only once.
  expect_complete(download_release(identity_, options()));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
  // A weak ETag is no validator for If-Range; the date is used instead.
  fs::remove_all(server_->data_dir() / "requests.jsonl");
  // The finished file of the first part belongs to the same release, so it has to go for the
  // second part to begin with nothing.
  remove_partial_download(options().folder);
  serve({{"etag", "W/\"v1\""}, {"last_modified", "Tue, 15 Dec 2026 10:00:00 GMT"}, {"cuts", {file_bytes / 2}}});
  expect_complete(download_release(identity_, options()));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"]["if-range"], "Tue, 15 Dec 2026 10:00:00 GMT");
}

TEST_F(PartialDownload, TheBoundCountsTheWholeFile) {
  DownloadOptions o = options();
  o.http.max_body_bytes = 200'000;
  // Announced above the bound: refused before any byte.
  serve();
  auto fresh = download_release(identity_, o);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().message.find("larger than the limit"), std::string::npos) << fresh.error().message;
  // Half of it on disk, the rest would fit the bound alone, the whole would not.
  leave_partial(data_.substr(0, file_bytes / 2), identity_);
  // The remaining 150,000 bytes are below the bound of 200,000, but together with the 150,000 on
  // disk they make 300,000.
  auto resumed = download_release(identity_, o);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().message.find("larger than the limit"), std::string::npos) << resumed.error().message;
}

TEST_F(PartialDownload, ErrorStatusesEndTheDownloadAndKeepThePartialFile) {
  leave_partial(data_.substr(0, 1000), identity_);
  // Set directly and not through serve(), so that neither the release body nor its ETag is part of
  // the answer.
  server_->route("/release.bin", {{"status", 503}, {"body", "busy"}});
  auto done = download_release(identity_, options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::http_status);
  // No wait was recorded: a 503 is not treated like a cut transfer and is not tried again within
  // the run.
  EXPECT_TRUE(waits_.empty());
  // Still 1000 and not 1004: the four bytes of the error body were not appended.
  EXPECT_EQ(fs::file_size(options().folder / partial_file_name), 1000u);
}

}  // namespace
}  // namespace tw::update
