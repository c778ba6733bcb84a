// The launch sequence with a fake update component and a window that records
// where it was sent, and once more with the real component over HTTPS.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "diagnostics/log.h"
#include "launch/launch.h"
#include "test_support.h"

namespace tw::launch {
namespace {

using namespace std::chrono_literals;
using update::PendingUpdate;
using update::Updater;

constexpr const char* local_origin = "tidewise://tidewise.localhost";
constexpr const char* site_origin = "https://site.test:8443";
// The two addresses the window may be sent to: the bundled page shown during an update, and the
// site's page opened when the update fails.
constexpr const char* updating = "tidewise://tidewise.localhost/updating.html";
constexpr const char* start = "https://site.test:8443/app/start";

// A window "main" (or none) that records the addresses it is sent to.
struct FakeWindow {
  bool exists = true;
  std::mutex mutex;
  std::vector<std::string> visited;
  std::vector<std::string> labels_asked;
  std::vector<std::string> scripts;
  std::vector<std::string> script_pages;  // the page each script is kept for
  std::function<void(const std::string&)> on_navigate;
};

// The handle shares the window's state, so that a sequence still running on
// its own thread never outlives what it records into.
webview::AppHandle app_of(const std::shared_ptr<FakeWindow>& window) {
  return webview::AppHandle([window](std::string_view label) -> std::optional<webview::WindowHandle> {
    std::lock_guard lock(window->mutex);
    window->labels_asked.emplace_back(label);
    if (!window->exists || label != "main") return std::nullopt;
    return webview::WindowHandle(
        [window](std::string url) {
          {
            std::lock_guard inner(window->mutex);
            window->visited.push_back(url);
          }
          if (window->on_navigate) window->on_navigate(url);
        },
        [window](std::string page, std::string script) {
          std::lock_guard inner(window->mutex);
          window->scripts.push_back(std::move(script));
          window->script_pages.push_back(std::move(page));
        });
  });
}

// An update from 1.0.2 to 1.0.3. Address and signature are placeholders: the fakes that receive
// them neither download nor verify.
PendingUpdate pending_1_0_3() { return PendingUpdate{"1.0.2", "1.0.3", {}, {}, "https://site.test/x.exe", "sig"}; }

// Plays one launch for each place where the sequence can stop, and compares what the window was
// sent to, which steps were called and what was logged. It uses the direct call check_for_update,
// so everything has been recorded when that returns.
TEST(LaunchSequence, WhatTheWindowShows) {
  enum class Step { set_up_fails, check_fails, no_update, apply_fails, apply_ends_process };
  struct Row {
    const char* why;
    Step step;
    bool window_exists;
    std::vector<std::string> visited;
    bool apply_called;
    std::vector<std::string> logged;  // what the sequence says, line by line
  };
  const std::string no_window = "update: the main window is gone; the update goes on without the updating page";
  // The fake error below has "?token=s3cret" in its address; this expected line does not, so the
  // row passes only if the query is removed before logging.
  const std::string apply_failed =
      "update: the update to 1.0.3 failed: GET https://site.test/x.exe: the signature does not verify";
  // In all rows where applying fails, the failure is logged; the start page is opened only if
  // there was a window. A step that succeeds leaves the updating page standing, because the real
  // one would have ended the process.
  const Row rows[] = {
      {"set-up fails (no endpoint)",
       Step::set_up_fails,
       true,
       {},
       false,
       {"update: no update check, the updater is not set up: the updater has no endpoint"}},
      {"the check fails",
       Step::check_fails,
       true,
       {},
       false,
       {"update: the update check failed: GET https://site.test/latest.json: timed out"}},
      {"no update offered", Step::no_update, true, {}, false, {}},
      {"download or verification fails", Step::apply_fails, true, {updating, start}, true, {apply_failed}},
      {"installer started, process ends", Step::apply_ends_process, true, {updating}, true, {}},
      {"no window: the update still goes ahead", Step::apply_fails, false, {}, true, {no_window, apply_failed}},
  };
  std::vector<std::string> lines;
  // The sink is shared by the whole process and refers to a local variable, so it has to be taken
  // out again before this test returns.
  diagnostics::set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    lines.clear();
    auto shared_window = std::make_shared<FakeWindow>();
    // The reference is for short access below; the shared pointer is what the handle keeps.
    FakeWindow& window = *shared_window;
    window.exists = row.window_exists;
    bool find_called = false, apply_called = false;
    LaunchContext context{app_of(shared_window), local_origin, site_origin, {}};
    context.update.set_up = [&]() -> Result<Updater> {
      // Each fake fails only for its own step, so the row's value decides how far the sequence
      // gets.
      if (row.step == Step::set_up_fails) return fail(ErrorKind::invalid_argument, "the updater has no endpoint");
      return Updater{};
    };
    context.update.find = [&](const Updater&) -> Result<std::optional<PendingUpdate>> {
      find_called = true;
      if (row.step == Step::check_fails)
        return fail(ErrorKind::network, "GET https://site.test/latest.json?target=windows#x: timed out");
      if (row.step == Step::no_update) return std::optional<PendingUpdate>{};
      // Reached by three steps: both ways of applying, and the row without a window.
      return std::optional<PendingUpdate>(pending_1_0_3());
    };
    context.update.apply = [&](const Updater&, const PendingUpdate& p, const ProgressSink&) -> Result<void> {
      apply_called = true;
      EXPECT_EQ(p.version, "1.0.3");
      // The updating page is requested before the download starts.
      if (row.window_exists) {
        EXPECT_EQ(window.visited, std::vector<std::string>{updating});
      }
      // A download address may carry a signed token: it is not logged.
      if (row.step == Step::apply_fails)
        return fail(ErrorKind::verification, "GET https://site.test/x.exe?token=s3cret: the signature does not verify");
      // The real step would not return after starting the installer. Returning success lets the
      // test see that the sequence does not then open the start page.
      return {};
    };
    check_for_update(context);
    EXPECT_EQ(window.visited, row.visited);
    // When setting up fails there is no updater to ask with, so the search must not be called.
    EXPECT_EQ(find_called, row.step != Step::set_up_fails);
    EXPECT_EQ(apply_called, row.apply_called);
    // The window is looked up once, by its label, only when an update was found.
    EXPECT_EQ(window.labels_asked, row.apply_called ? std::vector<std::string>{"main"} : std::vector<std::string>{});
    EXPECT_EQ(lines, row.logged);
  }
  // An empty sink replaces the one that refers to lines.
  diagnostics::set_log_sink({});
}

// Feeds a burst of progress reports through a fake download and checks which of them reach the
// page as a script.
TEST(LaunchSequence, TheDownloadsProgressIsWrittenIntoTheUpdatingPage) {
  auto window = std::make_shared<FakeWindow>();
  LaunchContext context{app_of(window), local_origin, site_origin, {}};
  context.update.set_up = [] { return Result<Updater>(Updater{}); };
  context.update.find = [](const Updater&) {
    return Result<std::optional<PendingUpdate>>(std::optional<PendingUpdate>(pending_1_0_3()));
  };
  context.update.apply = [](const Updater&, const PendingUpdate&, const ProgressSink& progress) -> Result<void> {
    // A burst of reports: the first becomes a line at once, the rest within
    // half a second are held back.
    for (std::uint64_t received = 0; received <= 1'000'000; received += 100'000)
      progress(update::DownloadProgress{received, 80'000'000, 0});
    // The download has to end somehow; failing here also shows that the start page still follows
    // after progress was written.
    return fail(ErrorKind::network, "cut");
  };
  check_for_update(context);
  std::lock_guard lock(window->mutex);
  // Eleven reports, from 0 to 1,000,000 bytes in steps of 100,000, leave one script as long as the
  // loop takes less than half a second.
  ASSERT_EQ(window->scripts.size(), 1u);
  // The text belongs to the first report, with 0 bytes received. The units are decimal: 80,000,000
  // bytes read as 80.0 MB.
  EXPECT_EQ(window->scripts[0], update::progress_script(updating, {"0 B of 80.0 MB (0 %)", true}));
  // Kept by the window for the updating page: it is written again once that
  // page has loaded, even when it ran before the page replaced the old one.
  EXPECT_EQ(window->script_pages, std::vector<std::string>{updating});
  EXPECT_EQ(window->visited, (std::vector<std::string>{updating, start}));
}

// Lets the sequence report the id of the thread it navigates from and compares it with the test's
// own.
TEST(LaunchSequence, RunsOnAThreadOfItsOwn) {
  auto window = std::make_shared<FakeWindow>();
  auto finished = std::make_shared<std::promise<std::thread::id>>();
  window->on_navigate = [finished](const std::string& url) {
    // Only the second address fulfils the promise: at the updating page the sequence is not over,
    // and a promise may be set only once.
    if (url == start) finished->set_value(std::this_thread::get_id());
  };
  LaunchContext context{app_of(window), local_origin, site_origin, {}};
  context.update.set_up = [] { return Result<Updater>(Updater{}); };
  context.update.find = [](const Updater&) {
    return Result<std::optional<PendingUpdate>>(std::optional<PendingUpdate>(pending_1_0_3()));
  };
  context.update.apply = [](const Updater&, const PendingUpdate&, const ProgressSink&) -> Result<void> {
    return fail(ErrorKind::http_status, "the download answered status 404");
  };
  ASSERT_TRUE(start_check_for_update(context));
  auto done = finished->get_future();
  // get() blocks until the start page has been requested, so both visits are recorded before they
  // are read below.
  EXPECT_NE(done.get(), std::this_thread::get_id());
  std::lock_guard lock(window->mutex);
  EXPECT_EQ(window->visited, (std::vector<std::string>{updating, start}));
}

// The update steps are the sequence's seam: here they throw. An exception on
// the launch thread would end the process; it must count as a failed update
// instead: before the updating page the window stays, after it the start
// address opens. Run on the sequence's own thread, as the program runs it.
TEST(LaunchSequence, AnExceptionInAnyStepIsAFailedUpdate) {
  enum class Throws { set_up, find, window_lookup, apply_bad_alloc, apply_other };
  struct Row {
    const char* why;
    Throws step;
    std::vector<std::string> visited;
  };
  const Row rows[] = {
      {"setting up throws", Throws::set_up, {}},
      {"the check throws", Throws::find, {}},
      {"looking up the window throws", Throws::window_lookup, {}},
      {"the download runs out of memory", Throws::apply_bad_alloc, {updating, start}},
      {"the installation throws something else", Throws::apply_other, {updating, start}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto window = std::make_shared<FakeWindow>();
    auto ended = std::make_shared<std::promise<void>>();
    const Throws step = row.step;
    webview::AppHandle app = app_of(window);
    if (step == Throws::window_lookup)
      app = webview::AppHandle([](std::string_view) -> std::optional<webview::WindowHandle> {
        throw std::runtime_error("no window system");
      });
    LaunchContext context{app, local_origin, site_origin, {}};
    // The last step each row reaches tells the test that the sequence is over.
    context.update.set_up = [step, ended]() -> Result<Updater> {
      if (step == Throws::set_up) {
        ended->set_value();
        throw std::runtime_error("set-up");
      }
      return Updater{};
    };
    context.update.find = [step, ended](const Updater&) -> Result<std::optional<PendingUpdate>> {
      if (step == Throws::find) {
        ended->set_value();
        throw std::logic_error("check");
      }
      if (step == Throws::window_lookup) ended->set_value();
      return std::optional<PendingUpdate>(pending_1_0_3());
    };
    context.update.apply = [step](const Updater&, const PendingUpdate&, const ProgressSink&) -> Result<void> {
      if (step == Throws::apply_bad_alloc) throw std::bad_alloc();
      throw 42;
    };
    if (step == Throws::apply_bad_alloc || step == Throws::apply_other)
      window->on_navigate = [ended](const std::string& url) {
        if (url == start) ended->set_value();
      };
    ASSERT_TRUE(start_check_for_update(context));
    ASSERT_EQ(ended->get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);  // anything the sequence would still do after the last step
    std::lock_guard lock(window->mutex);
    EXPECT_EQ(window->visited, row.visited);
  }
}

TEST(LaunchSequence, AddressesThatCannotBeFormedAreDefects) {
  LaunchContext context{webview::AppHandle(), "not an origin", site_origin, {}};
  context.update.set_up = [] { return Result<Updater>(Updater{}); };
  context.update.find = [](const Updater&) { return Result<std::optional<PendingUpdate>>(); };
  context.update.apply = [](const Updater&, const PendingUpdate&, const ProgressSink&) { return Result<void>(); };
  auto result = start_check_for_update(context);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("updating url: \"")) << result.error().message;
  context.local_origin = local_origin;
  context.site_origin = "site.test";
  result = start_check_for_update(context);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("start url: \"")) << result.error().message;
  EXPECT_EQ(updating_page_url(local_origin), updating);
  EXPECT_EQ(start_url(site_origin), start);
}

// With the real update component against the test server.
class LaunchWithUpdater : public ::testing::Test {
 protected:
  // The server and the key pair are made anew for each test; the installer is to be written below
  // fs_temp_, inside the work folder.
  void SetUp() override {
    work_ = test::make_work_dir("launch");
    server_.emplace(test::make_work_dir("launch-server"));
    key_ = test::make_minisign_key(work_, "release");
    fs_temp_ = work_ / "temp";
    std::filesystem::create_directory(fs_temp_);
  }
  update::UpdaterOptions options() {
    update::UpdaterOptions o;
    o.settings.endpoints = {server_->origin() + "/downloads/windows/latest.json"};
    // The public half of the key made in SetUp, so signatures made with key_ are the ones
    // accepted.
    o.settings.pubkey = key_.setting;
    // Versions in the offers are compared with this one: 1.0.2 is no update, 1.0.3 is.
    o.current_version = version::parse_version("1.0.2").value();
    o.product_name = "Tide-Wise";
    o.installer_kind = config::InstallerKind::nsis;
    o.http.trusted_ca_pem = server_->certificate_pem();
    o.check_timeout = 300ms;  // 20 s in the program
    return o;
  }
  // Publishes a release description under the address the options ask. The installer's address
  // stays the same for each version, so a test can vary version and signature independently of the
  // file.
  void offer(const std::string& version, const std::string& signature) {
    server_->route("/downloads/windows/latest.json",
                   {{"body", nlohmann::json{{"version", version},
                                            {"url", server_->origin() + "/downloads/setup.exe"},
                                            {"signature", signature}}
                                 .dump()}});
  }
  // Plays one whole launch with the real update component and returns the addresses visited. The
  // hooks note what would happen to the process instead of doing it, so the test survives an
  // installation; a caller that passes calls can see them in order.
  std::vector<std::string> run(std::vector<std::string>* calls = nullptr) {
    auto window = std::make_shared<FakeWindow>();
    update::InstallHooks hooks;
    std::vector<std::string> local_calls;
    // Callers that do not ask for the notes still need somewhere for the hooks to write.
    auto& c = calls ? *calls : local_calls;
    hooks.before_exit = [&] { c.push_back("before_exit"); };
    hooks.start_program = [&](const platform::ProgramStart& s) {
      c.push_back("start " + s.windows_parameters);
      return Result<void>{};
    };
    // Returns, unlike a real exit, so check_for_update comes back here after the installer has
    // been started.
    hooks.exit_process = [&](int status) { c.push_back("exit " + std::to_string(status)); };
    hooks.temp_root = fs_temp_;
    // The updater is set up again for each run, so a changed offer is met by a fresh one.
    check_for_update(LaunchContext{app_of(window), local_origin, site_origin,
                                   update_steps(update::set_up_updater(options()), hooks)});
    return window->visited;
  }
  std::filesystem::path work_, fs_temp_;
  std::optional<test::HttpsServer> server_;
  test::MinisignKey key_;
};

TEST_F(LaunchWithUpdater, EndToEnd) {
  // Begins with "MZ", the mark by which the file is recognised as an executable installer.
  const std::string installer = "MZ the new version";
  test::write_file(work_ / "setup.exe", installer);
  // The version is part of what is signed along with the file, which is what the 1.0.4 case below
  // relies on.
  const std::string signature = test::base64(test::minisign_sign(key_, work_ / "setup.exe", "version:1.0.3", false));
  server_->serve_file("/downloads/setup.exe", installer);

  offer("1.0.2", signature);
  // No visit at all: the window is left alone unless there is an update to install.
  EXPECT_EQ(run(), std::vector<std::string>{}) << "running version offered";

  // Never answers, so the check ends only through the 300 ms limit set in options().
  server_->route("/downloads/windows/latest.json", {{"mode", "hang"}});
  EXPECT_EQ(run(), std::vector<std::string>{}) << "endpoint silent";

  offer("1.0.3", signature);
  std::vector<std::string> calls;
  EXPECT_EQ(run(&calls), std::vector<std::string>{updating}) << "installed";
  // The order matters: the program's own clean-up comes first, then the installer is started, then
  // the process ends with status 0.
  EXPECT_EQ(calls, (std::vector<std::string>{"before_exit", "start /P /UPDATE /R /ARGS", "exit 0"}));

  offer("1.0.4", signature);  // signed as 1.0.3
  calls.clear();
  EXPECT_EQ(run(&calls), (std::vector<std::string>{updating, start})) << "signed version differs";
  // The refusal comes before before_exit and before anything is started, so the running program
  // can go on.
  EXPECT_TRUE(calls.empty());

  // Version and signature match again, so only the missing file can make this run fail.
  offer("1.0.3", signature);
  server_->route("/downloads/setup.exe", {{"status", 404}});
  EXPECT_EQ(run(), (std::vector<std::string>{updating, start})) << "download 404";
}

}  // namespace
}  // namespace tw::launch
