// The update component end to end over HTTPS on loopback: the check against
// manifests the test server offers, and the download, verification, storing
// and start of installers signed by the real minisign tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support.h"
#include "text/base64.h"
#include "update/manifest.h"
#include "update/minisign_key.h"
#include "update/updater.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* manifest_path = "/downloads/windows/latest.json";

// A manifest's signature text (Base64 of a minisign file) with one line of the
// file replaced by what `edit` makes of it.
std::string edit_signature(const std::string& signature, int line,
                           const std::function<std::string(std::string)>& edit) {
  // value() throws when the text is not Base64, so this is for signatures that publish() made.
  std::string file = text::decode_base64(signature).value();
  std::string out;
  // A view into `file`, which has to live as long as the loop runs.
  std::string_view rest = file;
  // take_line cuts the first line off `rest`, so the loop ends once all are used. Lines count from
  // 0: in a minisign signature file 1 is the signature and 2 the trusted comment.
  for (int i = 0; !rest.empty(); ++i) {
    std::string text(take_line(rest));
    out += (i == line ? edit(text) : text) + "\n";
  }
  return test::base64(out);
}

// Line 2 of a signature with its decoded bytes changed.
std::string edit_signature_bytes(const std::string& signature, const std::function<void(std::string&)>& edit) {
  // Index 1 is the second line. Its decoded bytes begin with the two bytes of the algorithm,
  // followed by the key id and the signature, which is why the callers below change raw[1] or
  // write from raw.begin() + 2.
  return edit_signature(signature, 1, [&](std::string line) {
    std::string raw = text::decode_base64(line).value();
    edit(raw);
    return test::base64(raw);
  });
}

// What apply_update did outside the process.
struct Recorder {
  std::vector<std::string> calls;  // "before_exit", "start", "exit 0"
  std::vector<platform::ProgramStart> starts;
  // Succeeds unless a test replaces it, either to make the start fail or to look at the disk at
  // the moment the installer would start.
  std::function<Result<void>(const platform::ProgramStart&)> start_result = [](const platform::ProgramStart&) {
    return Result<void>{};
  };
};

// Serves a manifest and a release over HTTPS and keeps what apply_update does in a Recorder. The
// usual path is publish() to sign and serve the bytes, offer() to name them in the manifest, then
// update(), which checks and installs. Tests of the check alone set the manifest route themselves
// and call check().
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = test::make_work_dir("updater");
    server_.emplace(test::make_work_dir("updater-server"));
    key_ = test::make_minisign_key(work_, "release");
    // A second valid key whose public half options() never trusts; it serves to sign or label
    // releases that must be refused.
    other_key_ = test::make_minisign_key(work_, "other");
    temp_root_ = work_ / "user-temp";
    fs::create_directory(temp_root_);
  }

  // Builds a new object on each call, so a test can change its copy without touching another
  // check. The defaults here describe a working setup: version 1.0.2, an NSIS build and the
  // release key.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.settings.endpoints = {server_->origin() + manifest_path};
    o.settings.pubkey = key_.setting;
    o.current_version = version::parse_version("1.0.2").value();
    o.product_name = "Tide-Wise";
    o.installer_kind = config::InstallerKind::nsis;
    // The client needs the server's own certificate here, because every connection is verified.
    o.http.trusted_ca_pem = server_->certificate_pem();
    o.check_timeout = 10s;
    return o;
  }

  // Has three outcomes: an error, a value holding no update, and a value holding one. Callers
  // therefore test the result first and the optional inside it second.
  Result<std::optional<PendingUpdate>> check(const UpdaterOptions& o) {
    auto updater = set_up_updater(o);
    if (!updater) return std::unexpected(updater.error());
    return find_update(*updater);
  }

  // Serves `bytes` under /downloads/<name> and returns its minisign signature (Base64 of the file).
  std::string publish(const std::string& name, std::string_view bytes, std::string_view comment = "",
                      bool legacy = false, const test::MinisignKey* signer = nullptr) {
    // The file in `work_` is what minisign signs and the server gets its own copy, so a test can
    // later serve other bytes under the same name while the signature still belongs to these.
    fs::path file = work_ / name;
    test::write_file(file, bytes);
    server_->serve_file("/downloads/" + name, bytes);
    // Without a signer the trusted release key is used.
    return test::base64(test::minisign_sign(signer ? *signer : key_, file, comment, legacy));
  }

  // Names the release under the plain "windows-x86_64" key, which the NSIS build in options() also
  // accepts when no key for its own kind exists. Calling it again replaces the earlier offer.
  void offer(const std::string& version, const std::string& name, const std::string& signature) {
    server_->route(
        manifest_path,
        {{"body",
          json{{"version", version},
               {"platforms",
                {{"windows-x86_64", {{"url", server_->origin() + "/downloads/" + name}, {"signature", signature}}}}}}
              .dump()}});
  }

  InstallHooks hooks(Recorder& r) {
    // The hooks refer to `r`, so the recorder has to outlive every apply_update call that uses
    // them.
    InstallHooks h;
    h.before_exit = [&r] { r.calls.push_back("before_exit"); };
    h.start_program = [&r](const platform::ProgramStart& start) {
      // Recorded before the outcome is asked for, so a start that fails appears in the list too.
      r.calls.push_back("start");
      r.starts.push_back(start);
      return r.start_result(start);
    };
    // Returns where the real hook would end the process, so what follows in apply_update still
    // runs and the test gets its result.
    h.exit_process = [&r](int status) { r.calls.push_back("exit " + std::to_string(status)); };
    h.temp_root = temp_root_;
    // Answers for SYSTEMROOT alone, which gives the path of msiexec a known value on the test
    // machine.
    h.get_environment = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SYSTEMROOT") return "C:\\Windows";
      return std::nullopt;
    };
    return h;
  }

  // find_update, then apply_update with the recorder's hooks.
  Result<void> update(Recorder& r, const UpdaterOptions& o) {
    auto updater = set_up_updater(o);
    if (!updater) return std::unexpected(updater.error());
    auto pending = find_update(*updater);
    if (!pending) return std::unexpected(pending.error());
    // An empty offer becomes an error, so a test cannot mistake "nothing to do" for an
    // installation.
    if (!*pending) return fail(ErrorKind::not_found, "nothing offered");
    return apply_update(*updater, **pending, hooks(r));
  }
  Result<void> update(Recorder& r) { return update(r, options()); }

  fs::path work_;
  std::optional<test::HttpsServer> server_;
  test::MinisignKey key_, other_key_;
  fs::path temp_root_;
};

// Each row spoils one setting of a working set of options, so the refusal can only come from that
// setting.
TEST_F(UpdaterTest, SetUpRefusesUnusableSettings) {
  struct Row {
    const char* why;
    std::function<void(UpdaterOptions&)> change;
  };
  const Row rows[] = {
      {"no endpoint", [](UpdaterOptions& o) { o.settings.endpoints.clear(); }},
      {"http endpoint", [](UpdaterOptions& o) { o.settings.endpoints = {"http://127.0.0.1/latest.json"}; }},
      {"second endpoint http",
       [](UpdaterOptions& o) { o.settings.endpoints.push_back("http://127.0.0.1/latest.json"); }},
      {"httpsx scheme", [](UpdaterOptions& o) { o.settings.endpoints = {"httpsx://127.0.0.1/latest.json"}; }},
      {"not an address", [](UpdaterOptions& o) { o.settings.endpoints = {"downloads/latest.json"}; }},
      {"insecure transport asked for",
       [](UpdaterOptions& o) { o.settings.dangerous_insecure_transport_protocol = true; }},
      {"invalid certificates asked for", [](UpdaterOptions& o) { o.settings.dangerous_accept_invalid_certs = true; }},
      {"invalid host names asked for", [](UpdaterOptions& o) { o.settings.dangerous_accept_invalid_hostnames = true; }},
      {"public key not Base64", [](UpdaterOptions& o) { o.settings.pubkey = "not a key"; }},
      {"public key cut short", [](UpdaterOptions& o) { o.settings.pubkey.resize(100); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    UpdaterOptions o = options();
    row.change(o);
    EXPECT_FALSE(set_up_updater(o));
  }
  // The unchanged options are accepted, which shows that the refusals above are due to the
  // changes.
  EXPECT_TRUE(set_up_updater(options()));
  // Settings are judged without any contact to the server, not even for the valid options.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdaterTest, CheckDecidesFromTheManifest) {
  const std::string url = server_->origin() + "/r/";
  // The form with the download address at the top level. The check does not verify signatures, so
  // short texts do here; verification belongs to apply_update.
  auto flat = [&](const char* version) {
    return json{{"version", version}, {"url", url + "flat.exe"}, {"signature", "c2ln"}}.dump();
  };
  // The other form, with one entry per platform key. Each address ends in its own key, so the
  // chosen address tells which entry was taken.
  auto platforms = [&](std::vector<std::string> keys, const char* version = "1.0.3") {
    json p = json::object();
    for (const auto& key : keys) p[key] = {{"url", url + key}, {"signature", "sig-" + key}};
    return json{{"version", version}, {"platforms", p}}.dump();
  };
  // Used as the body of answers whose status already decides. Version 9.9.9 would be offered at
  // once if the body were read in spite of the status.
  const std::string manifest_999 = flat("9.9.9");
  enum Outcome { offered, nothing, error };
  struct Row {
    const char* why;
    json route;
    Outcome outcome;
    const char* version = nullptr;  // when offered
    const char* chosen = nullptr;   // download address after the origin's "/r/"
  };
  // The running version is 1.0.2. A pre-release ranks below its own release, so 1.0.2-rc.1 is not
  // offered while 1.0.3-beta.1 is. Build metadata decides between otherwise equal versions, so
  // 1.0.2+1 counts as newer. The two msi rows show the order of the steps: the version is compared
  // first, and a missing platform entry is an error only when there is something newer to install.
  const Row rows[] = {
      {"v1.0.3 offered", {{"body", flat("v1.0.3")}}, offered, "1.0.3", "flat.exe"},
      {"1.0.2 is the running version", {{"body", flat("1.0.2")}}, nothing},
      {"1.0.1 is older", {{"body", flat("1.0.1")}}, nothing},
      {"1.0.3-beta.1 ranks above 1.0.2", {{"body", flat("1.0.3-beta.1")}}, offered, "1.0.3-beta.1", "flat.exe"},
      {"1.0.2-rc.1 ranks below 1.0.2", {{"body", flat("1.0.2-rc.1")}}, nothing},
      {"1.0.2+1: build metadata breaks the tie", {{"body", flat("1.0.2+1")}}, offered, "1.0.2+1", "flat.exe"},
      {"204 with a body offers nothing",
       {{"mode", "raw"},
        {"raw", "HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(manifest_999.size()) +
                    "\r\nConnection: close\r\n\r\n" + manifest_999}},
       nothing},
      {"404", {{"status", 404}, {"body", manifest_999}}, error},
      {"500", {{"status", 500}, {"body", manifest_999}}, error},
      {"only the plain platform key", {{"body", platforms({"windows-x86_64"})}}, offered, "1.0.3", "windows-x86_64"},
      {"both keys: the installer kind's",
       {{"body", platforms({"windows-x86_64", "windows-x86_64-nsis"})}},
       offered,
       "1.0.3",
       "windows-x86_64-nsis"},
      {"only the msi key", {{"body", platforms({"windows-x86_64-msi"})}}, error},
      {"only the msi key, but no newer version", {{"body", platforms({"windows-x86_64-msi"}, "1.0.2")}}, nothing},
      {"both forms: platforms wins",
       {{"body", json{{"version", "1.0.3"},
                      {"url", url + "flat.exe"},
                      {"signature", "s"},
                      {"platforms", {{"windows-x86_64", {{"url", url + "p.exe"}, {"signature", "p"}}}}}}
                     .dump()}},
       offered,
       "1.0.3",
       "p.exe"},
      {"30 February",
       {{"body",
         json{{"version", "1.0.3"}, {"pub_date", "2024-02-30T10:00:00Z"}, {"url", url + "flat.exe"}, {"signature", "s"}}
             .dump()}},
       error},
      {"entry without url",
       {{"body", json{{"version", "1.0.3"}, {"platforms", {{"windows-x86_64", {{"signature", "s"}}}}}}.dump()}},
       error},
      {"not JSON", {{"body", "<html>hello</html>"}}, error},
      {"redirect to http",
       {{"status", 302},
        {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + manifest_path}}}},
       error},
      {"redirect to https",
       {{"status", 301}, {"headers", {{"Location", server_->origin() + "/moved.json"}}}},
       offered,
       "2.0.0",
       "moved.exe"},
  };
  // Has a version that no other row uses, so an offer of 2.0.0 proves that the redirect was
  // followed.
  server_->route("/moved.json",
                 {{"body", json{{"version", "2.0.0"}, {"url", url + "moved.exe"}, {"signature", "m"}}.dump()}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    server_->route(manifest_path, row.route);
    auto result = check(options());
    switch (row.outcome) {
      case offered:
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(*result);
        // `version` and `chosen` are null in rows with another outcome, so they are read in this
        // case alone.
        EXPECT_EQ((*result)->version, row.version);
        EXPECT_EQ((*result)->current_version, "1.0.2");
        EXPECT_EQ((*result)->download_url, url + row.chosen);
        break;
      case nothing:
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_FALSE(*result);
        break;
      case error:
        EXPECT_FALSE(result);
        break;
    }
  }
  // The log covers all rows, the redirected request included. The agent's 1.0.0 is fixed and does
  // not follow the running version 1.0.2.
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request["headers"]["accept"], "application/json");
    EXPECT_EQ(request["headers"]["user-agent"], "tide-wise-updater/1.0.0");
  }
}

TEST_F(UpdaterTest, PendingUpdateCarriesTheManifestsDetails) {
  server_->route(manifest_path, {{"body", json{{"version", "vv1.1.0"},
                                               {"notes", "New questions"},
                                               {"pub_date", "2024-06-01T12:00:00.5+02:00"},
                                               {"url", "https://cdn.example/x.exe"},
                                               {"signature", "c2ln"}}
                                              .dump()}});
  auto result = check(options());
  ASSERT_TRUE(result && *result);
  const PendingUpdate& p = **result;
  // Both leading v's are removed, so the version can be used as it is in file names and
  // comparisons.
  EXPECT_EQ(p.version, "1.1.0");
  EXPECT_EQ(p.notes, "New questions");
  // The date is handed on as written, with its fraction and offset, and is not converted to UTC.
  EXPECT_EQ(p.pub_date, "2024-06-01T12:00:00.5+02:00");
  EXPECT_EQ(p.download_url, "https://cdn.example/x.exe");
  EXPECT_EQ(p.signature, "c2ln");
}

TEST_F(UpdaterTest, BuildWithoutMarkerUsesThePlainKeyOnly) {
  UpdaterOptions o = options();
  o.installer_kind = config::InstallerKind::none;
  const std::string url = server_->origin() + "/r/";
  server_->route(manifest_path,
                 {{"body", json{{"version", "1.0.3"},
                                {"platforms", {{"windows-x86_64-nsis", {{"url", url + "n"}, {"signature", "n"}}}}}}
                               .dump()}});
  // This is an error and not an empty offer: a check that finds nothing newer still returns a
  // value. The entry for the nsis build is not taken as a substitute.
  EXPECT_FALSE(check(o));
  server_->route(manifest_path, {{"body", json{{"version", "1.0.3"},
                                               {"platforms",
                                                {{"windows-x86_64-nsis", {{"url", url + "n"}, {"signature", "n"}}},
                                                 {"windows-x86_64", {{"url", url + "p"}, {"signature", "p"}}}}}}
                                              .dump()}});
  auto result = check(o);
  ASSERT_TRUE(result && *result);
  // With both entries present the plain one is chosen, the reverse of what the NSIS build does
  // with the same two keys.
  EXPECT_EQ((*result)->download_url, url + "p");
}

TEST_F(UpdaterTest, SilentEndpointTimesOut) {
  UpdaterOptions o = options();
  o.check_timeout = 300ms;  // 20 s in the program
  server_->route(manifest_path, {{"mode", "hang"}});
  auto result = check(o);
  ASSERT_FALSE(result);
  // The kind matters: a server that stays silent counts as a network failure, not as an HTTP
  // status or as a missing release.
  EXPECT_EQ(result.error().kind, ErrorKind::network);
}

TEST_F(UpdaterTest, EndlessManifestStopsAtTheBound) {
  UpdaterOptions o = options();
  // 262,144 bytes is below the manifest's own bound of 1,048,576, so it is the client's limit that
  // stops this answer. The smaller of the two applies.
  o.http.max_body_bytes = 256 * 1024;
  server_->route(manifest_path, {{"mode", "endless"}});
  auto result = check(o);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("larger than the limit"), std::string::npos) << result.error().message;
}

// A manifest is read into memory whole: the check keeps at most 1 MiB of it,
// whatever bound the client has for downloads, and never parses more.
TEST_F(UpdaterTest, ManifestBodyIsBoundedAtOneMebibyte) {
  const std::string manifest =
      json{{"version", "1.0.3"}, {"url", server_->origin() + "/r/a.exe"}, {"signature", "c2ln"}}.dump();
  // Spaces after the closing brace are valid JSON, so padding changes the size and nothing else.
  // `size` must not be smaller than the manifest, as the unsigned subtraction would wrap around.
  const auto padded = [&](std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };
  struct Row {
    const char* why;
    json route;
    bool offered;
  };
  // The first two rows sit on either side of the bound: 1,048,576 bytes pass, 1,048,577 do not.
  // The last announces too much but sends only 10 bytes, so the refusal has to come from the
  // announced length and cannot wait for the body.
  const Row rows[] = {
      {"exactly 1 MiB", {{"body", padded(max_manifest_bytes)}}, true},
      {"one byte more", {{"body", padded(max_manifest_bytes + 1)}}, false},
      {"an answer without end", {{"mode", "endless"}}, false},
      {"announced larger than 1 MiB", {{"mode", "stall"}, {"length", max_manifest_bytes + 1}, {"sent", 10}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    server_->route(manifest_path, row.route);
    // These options leave the client's own bound at its default, so the limit named in the message
    // is the one the check sets for manifests.
    auto result = check(options());
    if (row.offered) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(*result);
    } else {
      ASSERT_FALSE(result);
      // The number is spelled out, so changing max_manifest_bytes makes this line fail as well.
      EXPECT_NE(result.error().message.find("larger than the limit of 1048576 bytes"), std::string::npos)
          << result.error().message;
    }
  }
}

// An endpoint that fails to deliver passes the check on to the next one, while a manifest that
// arrives but cannot be used ends it. When none delivers, the kind of the failures decides the
// message.
TEST_F(UpdaterTest, EndpointsAreTriedInOrder) {
  UpdaterOptions o = options();
  o.settings.endpoints = {server_->origin() + "/first.json", server_->origin() + "/second.json"};
  server_->route("/first.json", {{"status", 500}});
  server_->route(
      "/second.json",
      {{"body", json{{"version", "1.0.3"}, {"url", "https://cdn.example/s.exe"}, {"signature", "s"}}.dump()}});
  auto result = check(o);
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().message);
  EXPECT_EQ((*result)->download_url, "https://cdn.example/s.exe");

  // Only error statuses: "no release found".
  server_->route("/second.json", {{"status", 404}});
  result = check(o);
  ASSERT_FALSE(result);
  // The endpoints now answer 500 and 404. As both were reached, the text speaks of a missing
  // release and not of a connection problem.
  EXPECT_NE(result.error().message.find("no release found"), std::string::npos) << result.error().message;

  // A transport failure before an error status: the last error.
  o.settings.endpoints = {"https://localhost:" + std::to_string(server_->port()) + "/first.json",
                          server_->origin() + "/second.json"};
  result = check(o);
  ASSERT_FALSE(result);
  // The kind belongs to the second endpoint, which shows that the later failure is reported and
  // the earlier one is dropped.
  EXPECT_EQ(result.error().kind, ErrorKind::http_status);

  // The first endpoint's invalid manifest ends the check; the second is not asked.
  o.settings.endpoints = {server_->origin() + "/bad.json", server_->origin() + "/second.json"};
  server_->route("/bad.json", {{"body", "{"}});
  // The log keeps growing through the test, so only the difference tells how many requests this
  // check made.
  std::size_t asked_before = server_->requests().size();
  EXPECT_FALSE(check(o));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), asked_before + 1);
  EXPECT_EQ(requests.back()["target"], "/bad.json");
}

TEST_F(UpdaterTest, InstallsAnExecutableInstaller) {
  // The explicit length keeps the zero byte; the letters that follow only give the file some size.
  const std::string installer = std::string("MZ\x90\x00", 4) + std::string(50000, 'i');
  // The fields of the trusted comment are separated by tabs. Its version has to match the offered
  // one.
  offer("1.0.3", "setup.exe", publish("setup.exe", installer, "timestamp:1\tfile:setup.exe\tversion:1.0.3"));
  Recorder r;
  // Nothing of the download is left when the installer starts: the process
  // then ends without unwinding.
  r.start_result = [this](const platform::ProgramStart&) {
    EXPECT_EQ(test::list_tree(temp_root_).size(), 2u);  // the installer's folder and the installer
    return Result<void>{};
  };
  auto result = update(r);
  ASSERT_TRUE(result) << result.error().message;
  // The order is part of the contract: before_exit runs while the program is still whole, and the
  // exit comes only after the start has succeeded.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"before_exit", "start", "exit 0"}));
  ASSERT_EQ(r.starts.size(), 1u);
  const auto& start = r.starts[0];
  // The same switches appear as one Windows parameter string and as a list. /ARGS comes last
  // because the program's own arguments follow it; there are none here.
  EXPECT_EQ(start.windows_parameters, "/P /UPDATE /R /ARGS");
  EXPECT_EQ(start.arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));

  fs::path program = start.program;
  EXPECT_EQ(program.filename(), "Tide-Wise-1.0.3-installer.exe");
  EXPECT_EQ(program.parent_path().parent_path(), temp_root_);
  std::string folder = program.parent_path().filename().string();
  // The prefix has 24 characters and six random ones follow, 30 in all.
  ASSERT_EQ(folder.size(), std::string("Tide-Wise-1.0.3-updater-").size() + 6);
  EXPECT_TRUE(folder.starts_with("Tide-Wise-1.0.3-updater-"));
  EXPECT_EQ(test::read_file(program), installer);
  // Only the owner may enter or write the folder, so another user cannot exchange the installer
  // between verification and start.
  EXPECT_EQ(fs::status(program.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

  auto requests = server_->requests();
  // One request for the manifest and one for the release: the download takes a single answer and
  // the manifest is not fetched again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["target"], "/downloads/setup.exe");
  EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(requests[1]["headers"]["user-agent"], "tide-wise-updater/1.0.0");
}

TEST_F(UpdaterTest, InstallsAWindowsInstallerPackageWithArguments) {
  const std::string package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4000, 'm');
  // The comment passed here names no version and the signature is of the legacy kind; both are
  // accepted. The "v" of the offered version does not appear in the saved file's name below.
  offer("v1.0.3", "setup.msi", publish("setup.msi", package, "", /*legacy=*/true));
  UpdaterOptions o = options();
  o.program_arguments = {"--lang", "en GB"};
  o.settings.install_mode = config::InstallMode::quiet;
  Recorder r;
  auto result = update(r, o);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(r.starts.size(), 1u);
  const auto& start = r.starts[0];
  // The package is not started itself: msiexec is, and its path is built from the SYSTEMROOT value
  // that hooks() supplies.
  EXPECT_EQ(start.program, "C:\\Windows\\System32\\msiexec.exe");
  // The six are /i, the package, /quiet, /promptrestart, AUTOLAUNCHAPP and LAUNCHAPPARGS, so index
  // 1 is the saved file.
  ASSERT_EQ(start.arguments.size(), 6u);
  fs::path saved = start.arguments[1];
  EXPECT_EQ(saved.filename(), "Tide-Wise-1.0.3-installer.msi");
  EXPECT_EQ(test::read_file(saved), package);
  // The argument with a space needs quotes of its own, and inside the quoted property value each
  // of them is doubled: `--lang` and `en GB` become "--lang ""en GB""". Passing it undoubled would
  // end the value after `--lang`.
  EXPECT_EQ(
      start.windows_parameters,
      "/i \"" + saved.string() + "\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--lang \"\"en GB\"\"\"");
}

TEST_F(UpdaterTest, InstallsTheExeFromAnArchive) {
  fs::path source = work_ / "zip-src";
  fs::create_directories(source);
  test::write_file(source / "README.txt", "notes");
  test::write_file(source / "Tide-Wise_1.0.3_x64-setup.exe", "MZ archive installer");
  fs::path archive = work_ / "bundle.zip";
  std::string output;
  // -j stores the files without their folders, so both entries lie at the top of the archive.
  ASSERT_EQ(test::run({TW_ZIP, "-q", "-j", archive.string(), (source / "README.txt").string(),
                       (source / "Tide-Wise_1.0.3_x64-setup.exe").string()},
                      &output),
            0)
      << output;
  // The signature covers the archive as a whole; the installer inside has none of its own.
  offer("1.0.3", "bundle.zip", publish("bundle.zip", test::read_file(archive)));
  Recorder r;
  auto result = update(r);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(r.starts.size(), 1u);
  fs::path program = r.starts[0].program;
  // An installer from an archive keeps its name there, unlike a directly downloaded one, which is
  // renamed after product and version.
  EXPECT_EQ(program.filename(), "Tide-Wise_1.0.3_x64-setup.exe");
  EXPECT_EQ(test::read_file(program), "MZ archive installer");
  // The whole archive is unpacked, not just the installer, so files it needs are found beside it.
  EXPECT_TRUE(fs::exists(program.parent_path() / "README.txt"));
  EXPECT_EQ(r.starts[0].windows_parameters, "/P /UPDATE /R /ARGS");
}

// Each row publishes a release with one defect. The update must fail with the message for that
// defect, call no hook and leave no file behind, in the temp folder or elsewhere under `work_`.
TEST_F(UpdaterTest, NothingIsWrittenOrStartedWhenTheReleaseIsRefused) {
  const std::string installer = std::string("MZ\x90\x00", 4) + " the real installer";
  const std::string version_comment = "timestamp:1\tfile:setup.exe\tversion:1.0.3";
  std::string tampered = installer;
  // Index 10 lies behind the MZ header, so the file still looks like an installer: "real" becomes
  // "rdal", as 'e' (0x65) turns into 'd' (0x64). Only the signature can tell.
  tampered[10] = static_cast<char>(tampered[10] ^ 1);

  // Archives that would write outside the folder, signed all the same.
  auto crafted_zip = [&](const std::string& entry) {
    // The hash of the entry name gives every crafted archive its own folder, so repeated calls
    // with different names do not mix.
    fs::path dir = work_ / ("crafted-" + std::to_string(std::hash<std::string>{}(entry)));
    fs::create_directories(dir / "a" / "b");
    // The file has to exist where "../evil.exe" leads from a/b, or zip would have nothing to pack.
    // "../../x.zip" puts the archive into `dir`.
    test::write_file(dir / "a" / "evil.exe", "MZ evil");
    std::string output;
    // zip keeps "../" in names given relative to the working directory; run it from a/b.
    EXPECT_EQ(test::run({"sh", "-c", "cd '" + (dir / "a" / "b").string() + "' && " TW_ZIP " -q ../../x.zip " + entry},
                        &output),
              0)
        << output;
    return test::read_file(dir / "x.zip");
  };

  struct Row {
    const char* why;
    std::function<void()> publish_release;  // serves the file and offers it
    // Ties each row to its own reason; without it a release refused for some other defect would
    // pass unnoticed.
    const char* message_part;
  };
  // Cutting a signature to 120 characters leaves a multiple of four, so it can still be decoded as
  // Base64, to 90 bytes at most. The missing rest has to be noticed in the content, unlike in the
  // row with "%%%".
  const Row rows[] = {
      {"signed by another key",
       [&] { offer("1.0.3", "setup.exe", publish("setup.exe", installer, version_comment, false, &other_key_)); },
       "another key"},
      {"one byte of the file changed",
       [&] {
         std::string signature = publish("setup.exe", installer, version_comment);
         // Has to come after publish(), which serves the genuine bytes under this address. The
         // signature stays that of the genuine file.
         server_->serve_file("/downloads/setup.exe", tampered);
         offer("1.0.3", "setup.exe", signature);
       },
       "does not verify"},
      {"legacy signature, one byte changed",
       [&] {
         std::string signature = publish("setup.exe", installer, version_comment, true);
         server_->serve_file("/downloads/setup.exe", tampered);
         offer("1.0.3", "setup.exe", signature);
       },
       "does not verify"},
      {"signed version 1.0.4 offered as 1.0.3",
       [&] { offer("1.0.3", "setup.exe", publish("setup.exe", installer, "timestamp:1\tversion:1.0.4")); },
       "signed as version"},
      {"trusted comment changed",
       [&] {
         offer("1.0.3", "setup.exe",
               edit_signature(publish("setup.exe", installer, version_comment), 2,
                              [](std::string line) { return line + "\tbeta"; }));
       },
       "trusted comment does not verify"},
      {"key id swapped for another key's",
       [&] {
         auto other_id = parse_public_key_setting(other_key_.setting).value().key_id;
         offer("1.0.3", "setup.exe",
               edit_signature_bytes(publish("setup.exe", installer, version_comment), [&](std::string& raw) {
                 // Skips the two bytes of the algorithm and overwrites the key id with the one of
                 // the other key, leaving the signature bytes as they were.
                 std::copy(other_id.begin(), other_id.end(), raw.begin() + 2);
               }));
       },
       "key ids differ"},
      {"wrong algorithm tag",
       [&] {
         offer("1.0.3", "setup.exe",
               edit_signature_bytes(publish("setup.exe", installer, version_comment),
                                    [](std::string& raw) { raw[1] = 'X'; }));
       },
       "algorithm"},
      {"signature not Base64",
       [&] {
         // Called only to serve a valid file; the signature it returns is dropped in favour of one
         // that cannot be decoded.
         publish("setup.exe", installer);
         offer("1.0.3", "setup.exe", "%%%");
       },
       "signature"},
      {"signature truncated", [&] { offer("1.0.3", "setup.exe", publish("setup.exe", installer).substr(0, 120)); },
       "signature"},
      {"signed, but not an installer",
       [&] {
         // The signature is valid, so the content alone is the reason for the refusal. The literal
         // is split because E is a hexadecimal digit and would otherwise be read as part of the
         // escape.
         offer("1.0.3", "setup.exe",
               publish("setup.exe",
                       "\x7F"
                       "ELF not for windows"));
       },
       "invalid update file"},
      {"download answers 404",
       [&] {
         std::string signature = publish("setup.exe", installer);
         // Replaces the route that publish() has just made, so the order of the two calls matters.
         server_->route("/downloads/setup.exe", {{"status", 404}});
         offer("1.0.3", "setup.exe", signature);
       },
       "status 404"},
      {"download redirected to http",
       [&] {
         std::string signature = publish("setup.exe", installer);
         server_->route("/downloads/setup.exe",
                        {{"status", 302},
                         {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/x"}}}});
         offer("1.0.3", "setup.exe", signature);
       },
       "failed"},
      {"signed archive with a parent reference",
       [&] { offer("1.0.3", "evil.zip", publish("evil.zip", crafted_zip("../evil.exe"))); }, "\"..\""},
      {"signed archive without an installer",
       [&] {
         fs::path dir = work_ / "noinst";
         fs::create_directories(dir);
         test::write_file(dir / "readme.txt", "r");
         std::string output;
         EXPECT_EQ(test::run({TW_ZIP, "-q", "-j", (dir / "n.zip").string(), (dir / "readme.txt").string()}, &output),
                   0);
         offer("1.0.3", "n.zip", publish("n.zip", test::read_file(dir / "n.zip")));
       },
       "no \"exe\" or \"msi\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    row.publish_release();
    // Taken after the release is published, as that step writes files into `work_` too.
    const auto outside_before = test::list_tree(work_);
    Recorder r;
    auto result = update(r);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(row.message_part), std::string::npos) << result.error().message;
    // Not even before_exit has run: the program is not told to prepare for its end until the
    // release has passed every check.
    EXPECT_TRUE(r.calls.empty());
    // The message is built only when the check fails, and then the folder holds at least one entry
    // for front() to return.
    EXPECT_TRUE(fs::is_empty(temp_root_)) << test::list_tree(temp_root_).front();
    EXPECT_EQ(test::list_tree(work_), outside_before);
  }
}

TEST_F(UpdaterTest, AResumedDownloadIsVerifiedFromWhatIsOnDisk) {
  std::string installer = std::string("MZ\x90\x00", 4);
  // Ends at 200,004 bytes, well past the 120,000 that the partial file below takes, so a real
  // remainder is left to download.
  for (int i = 0; installer.size() < 200'000; ++i) installer += std::to_string(i);
  const std::string signature = publish("setup.exe", installer, "timestamp:1\tversion:1.0.3");
  const std::string url = server_->origin() + "/downloads/setup.exe";
  // Replaces the route set by publish() with one that has an ETag and answers ranges; without them
  // the partial file could not be continued.
  server_->route("/downloads/setup.exe", {{"body_file", "body-0"}, {"etag", "\"r1\""}, {"ranges", true}});
  offer("1.0.3", "setup.exe", signature);
  const fs::path cache = work_ / "cache" / "update";

  // A partial file of this very release with one byte flipped on disk since.
  std::string partial = installer.substr(0, 120'000);
  // The changed byte lies in the part already on disk, so everything the server sends is correct.
  // Verifying only the new bytes, or those passing through memory, would miss it.
  partial[5000] = static_cast<char>(partial[5000] ^ 0x20);
  fs::create_directories(cache);
  test::write_file(cache / "release.part", partial);
  test::write_file(
      cache / "release.part.json",
      json{{"url", url}, {"signature", signature}, {"version", "1.0.3"}, {"etag", "\"r1\""}, {"last_modified", ""}}
          .dump());

  auto updater = set_up_updater(options());
  ASSERT_TRUE(updater);
  auto pending = find_update(*updater);
  ASSERT_TRUE(pending && *pending);
  Recorder r;
  // The same hooks serve both runs below, so `r` and `reports` collect from both.
  InstallHooks h = hooks(r);
  h.download_folder = cache;
  std::vector<DownloadProgress> reports;
  h.on_progress = [&reports](const DownloadProgress& p) { reports.push_back(p); };
  auto failed = apply_update(*updater, **pending, h);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("does not verify"), std::string::npos) << failed.error().message;
  // The partial file was taken up at its full length, so the failure comes from verification and
  // not from an early refusal.
  EXPECT_EQ(server_->requests().back()["headers"]["range"], "bytes=120000-");
  EXPECT_TRUE(r.calls.empty());
  // The folder goes too, not just its files. If the damaged part stayed, each later run would
  // continue it and fail in the same way.
  EXPECT_FALSE(fs::exists(cache)) << "the partial file is removed after a failed verification";
  EXPECT_TRUE(fs::is_empty(temp_root_));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().resumed_from, 120'000u);

  // The next start downloads afresh and installs; nothing of the download is left.
  auto installed = apply_update(*updater, **pending, h);
  // The pending update can be used again after a failure; no second check is needed.
  ASSERT_TRUE(installed) << installed.error().message;
  // With the partial file gone there is nothing to continue, so no Range is sent.
  EXPECT_FALSE(server_->requests().back()["headers"].contains("range"));
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(test::read_file(r.starts[0].program), installer);
  EXPECT_FALSE(fs::exists(cache / "release.part"));
  EXPECT_FALSE(fs::exists(cache / "release.part.json"));
  // The last report is from the second run and counts the whole file.
  EXPECT_EQ(reports.back().received, installer.size());
}

TEST_F(UpdaterTest, InstallerThatCannotBeStarted) {
  offer("1.0.3", "setup.exe", publish("setup.exe", "MZ installer"));
  Recorder r;
  r.start_result = [](const platform::ProgramStart&) -> Result<void> {
    return fail(ErrorKind::io, "access to the installer was denied");
  };
  auto result = update(r);
  ASSERT_FALSE(result);
  // The reason given by the start hook is kept and follows the general text, so the user sees
  // both.
  EXPECT_NE(result.error().message.find("the installer could not be started: access"), std::string::npos);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"before_exit", "start"}));  // no exit
  // After a failed start the folder made for the installer is removed again, and the program goes
  // on running.
  EXPECT_TRUE(fs::is_empty(temp_root_));
}

TEST_F(UpdaterTest, TakenFolderNamesAreDrawnAgain) {
  offer("1.0.3", "setup.exe", publish("setup.exe", "MZ installer"));
  fs::create_directory(temp_root_ / "Tide-Wise-1.0.3-updater-AAAAAA");
  test::write_file(temp_root_ / "Tide-Wise-1.0.3-updater-AAAAAA" / "keep.txt", "someone else's");
  test::write_file(temp_root_ / "Tide-Wise-1.0.3-updater-BBBBBB", "a file of that name");
  // The link leads to an existing folder, so following it would unpack the installer into `work_`.
  // It has to count as a taken name.
  fs::create_symlink(work_, temp_root_ / "Tide-Wise-1.0.3-updater-CCCCCC");
  // Each name uses six characters: AAAAAA is a folder, BBBBBB a file and CCCCCC a link, so the
  // fourth try, DDDDDD, is the first free one and uses up all 24.
  const std::string draws = "AAAAAABBBBBBCCCCCCDDDDDD";
  std::size_t next = 0;
  auto updater = set_up_updater(options());
  ASSERT_TRUE(updater);
  auto pending = find_update(*updater);
  ASSERT_TRUE(pending && *pending);
  Recorder r;
  InstallHooks h = hooks(r);
  // at() throws once the characters run out, so drawing more than four names ends the test instead
  // of looping.
  h.random_char = [&] { return draws.at(next++); };
  auto result = apply_update(*updater, **pending, h);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(fs::path(r.starts[0].program).parent_path(), temp_root_ / "Tide-Wise-1.0.3-updater-DDDDDD");
  // Taken names are passed over without clearing or reusing what is there.
  EXPECT_EQ(test::read_file(temp_root_ / "Tide-Wise-1.0.3-updater-AAAAAA" / "keep.txt"), "someone else's");
  EXPECT_EQ(test::read_file(temp_root_ / "Tide-Wise-1.0.3-updater-BBBBBB"), "a file of that name");
}

// The whole path on Linux with the real start: an archive whose "exe" is a
// script, started through posix_spawn, recording what it received.
TEST_F(UpdaterTest, StartsTheInstallerForRealOnThisSystem) {
  fs::path fifo = work_ / "installer-ran";
  test::make_fifo(fifo);
  fs::path source = work_ / "script-src";
  fs::create_directories(source);
  test::write_file(source / "setup.exe", test::argument_recorder_script(fifo));
  std::string output;
  ASSERT_EQ(test::run({TW_ZIP, "-q", "-j", (work_ / "s.zip").string(), (source / "setup.exe").string()}, &output), 0);
  offer("1.0.3", "s.zip", publish("s.zip", test::read_file(work_ / "s.zip"), "version:1.0.3"));

  UpdaterOptions o = options();
  o.program_arguments = {"--from", "old version"};
  auto updater = set_up_updater(o);
  ASSERT_TRUE(updater);
  auto pending = find_update(*updater);
  ASSERT_TRUE(pending && *pending);
  Recorder r;
  InstallHooks h = hooks(r);
  // Replaces the recording hook, so "start" is missing from the calls expected below while
  // before_exit and exit are still recorded.
  h.start_program = platform::start_program;
  auto result = apply_update(*updater, **pending, h);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(r.calls, (std::vector<std::string>{"before_exit", "exit 0"}));
  // Reading the pipe waits until the script writes to it, so the test needs no sleep or polling to
  // learn what the separate process received.
  auto run = test::parse_recorded_run(test::read_fifo(fifo));
  // "old version" arrives as a single argument: on this system the list is passed on as it is,
  // without going through a command line that would have to be split again.
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--from", "old version"}));
}

}  // namespace
}  // namespace tw::update
