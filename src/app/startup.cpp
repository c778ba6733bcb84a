#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance.h"
#include "app/main_window.h"
#include "app/platform_name.h"
#include "app/startup_failure.h"
#include "app/window_navigation.h"
#include "build_settings.h"
#include "bundle/bundle.h"
#include "config/built_in_config.h"
#include "connectivity/probe.h"
#include "connectivity/state.h"
#include "connectivity/system_probe.h"
#include "device/device_id.h"
#include "diagnostics/log.h"
#include "launch/launch.h"
#include "navigation/policy.h"
#include "net/sign_in.h"
#include "net/tunnel.h"
#include "platform/desktop.h"
#include "platform/device_identity.h"
#include "platform/failure_notice.h"
#include "platform/process.h"
#include "platform/proxy_lookup.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "platform/user_folders.h"
#include "update/updater.h"
#include "webview/web_view.h"

namespace tw::app {
namespace {

constexpr std::size_t config_thread_stack = std::size_t{8} * 1024 * 1024;
constexpr std::chrono::milliseconds web_view_clean_up_limit{3000};

// The message goes to standard error and, where a display is available, to
// the person in a dialog (a program started from the desktop has no console);
// the status is returned once the dialog is closed.
int fatal(const std::string& message, ErrorKind kind = ErrorKind::platform) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  platform::show_failure_notice(startup_failure_notice(message, kind));
  return startup_failure_status;
}

// The probe's seams on this system: sockets for a direct network, and for one
// whose web traffic goes through a proxy, that proxy's tunnel; the sign-in
// check with the HTTP client's options (`http`: its trust and proxy lookup).
connectivity::ProbeSeams network_probe_seams(const net::HttpClientOptions& http) {
  connectivity::ProbeSeams seams = connectivity::system_probe_seams();
  seams.proxies = [](std::string_view url) { return platform::lookup_proxies(url); };
  seams.tunnel = [](std::string_view proxy, std::string_view host, std::uint16_t port,
                    std::chrono::milliseconds timeout) { return net::open_tunnel(proxy, host, port, timeout); };
  net::SignInCheck check{
      .site_host = std::string(build::site_host),
      .site_hosts = {std::string(build::site_host), "www." + std::string(build::site_host)},
      .http_port = build::site_http_port,
  };
  seams.find_sign_in = [check = std::move(check), http] { return net::find_sign_in_page(check, http); };
  return seams;
}

}  // namespace

int run_program(int argc, char** argv) {
  // The program takes no options of its own; the arguments are kept for the
  // installer after an update.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::optional<Result<config::BuiltInConfig>> built;
  constexpr std::string_view config_failed = "the built-in configuration failed while being created: ";
  bool started = false;
  try {
    started = platform::run_on_thread_with_stack(config_thread_stack, [&built] { built = config::build_config(); });
  } catch (const std::exception& e) {
    return fatal(std::string(config_failed) + e.what());
  } catch (...) {
    return fatal(std::string(config_failed) + "unknown exception");
  }
  if (!started) return fatal("unable to create thread with 8MiB stack");
  if (!built || !*built)
    return fatal(std::string(config_failed) + (built ? built->error().message : std::string("no result")));
  const config::BuiltInConfig config = std::move(**built);

  // One program per user session: a later start raises the running window
  // and ends here, before any update check, download or window of its own.
  auto claim = platform::claim_single_instance(config.identifier, [] {
    diagnostics::log_line("single instance: a later start handed over; raising the window");
    webview::raise_window(webview::main_window_label);
  });
  if (!claim) diagnostics::log_line("single instance: " + claim.error().message);
  if (decide_start(claim) == StartDecision::end) return 0;

  // The update component reads its settings and is set up once, here: its
  // settings checked, its key parsed, before any request. Settings it refuses
  // stop start-up; a configuration without an endpoint only means that the
  // launch sequence checks for no update.
  auto settings = config::updater_settings(config);
  if (!settings) return fatal("error while running Tide-Wise: " + settings.error().message);
  const bool has_endpoints = !settings->endpoints.empty();
  update::UpdaterOptions updater_options;
  updater_options.settings = std::move(*settings);
  updater_options.current_version = config.version;
  updater_options.product_name = config.product_name;
  updater_options.installer_kind = config.installer_kind;
  updater_options.program_arguments = arguments;
  updater_options.http.trusted_ca_pem = std::string(build::test_tls_certificate_pem);  // empty in production
  // The updater's requests go where the web view's go: through the proxy the
  // web view's own configuration names for each address.
  updater_options.http.proxies = [](std::string_view url) { return platform::lookup_proxies(url); };
  const net::HttpClientOptions updater_options_http = updater_options.http;
  auto updater = update::set_up_updater(std::move(updater_options));
  if (!updater && has_endpoints) return fatal("error while running Tide-Wise: " + updater.error().message);

  webview::ApplicationOptions options;
  options.identifier = config.identifier;
  options.default_icon = platform::load_default_icon();
  options.bundle = &bundle::compiled_bundle();
  options.serve.local_origin = webview::local_origin();
  options.serve.content_security_policy = config.content_security_policy;
  options.serve.exempt_directives = config.csp_exempt;
  options.trusted_certificate_pem = build::test_tls_certificate_pem;
  if (!options.trusted_certificate_pem.empty()) {
    for (std::string_view host : build::test_tls_hosts)
      if (!host.empty()) options.trusted_certificate_hosts.emplace_back(host);
    if (options.trusted_certificate_hosts.empty())
      options.trusted_certificate_hosts = {std::string(build::site_host), "www." + std::string(build::site_host),
                                           std::string(build::backend_host)};
  }
  auto probe_settings = connectivity::probe_settings(webview::local_origin());
  if (!probe_settings) return fatal("error while running Tide-Wise: " + probe_settings.error().message);
  const connectivity::ProbeContext probe{&connectivity::process_state(), *probe_settings,
                                         network_probe_seams(updater_options_http)};
  const navigation::NavigationPolicy policy =
      navigation::build_navigation_policy(webview::local_scheme(), webview::local_host());

  options.setup = [&](const webview::AppHandle& app) -> Result<void> {
    // Derived once per run; without a machine identity the script is empty.
    std::string script = device::device_script(platform::device_id(), build::site_host);

    auto hooks =
        window_navigation_hooks(policy, probe, app, [](std::string_view url) { platform::open_externally(url); });
    if (!hooks) return std::unexpected(hooks.error());

    auto window = webview::create_window(
        main_window_options(config, webview::local_origin(), std::move(script), platform_name, std::move(*hooks)));
    if (!window) return window;

    // The launch sequence runs beside the event loop; nobody waits for it.
    update::InstallHooks install;
    // The web view's clean-up before the installer starts: the window and its web
    // view close and the profile is written, within a bounded time.
    install.before_exit = [] { webview::close_windows_before_exit(web_view_clean_up_limit); };
    install.start_program = [](const platform::ProgramStart& start) {
      auto installer = platform::start_program(start);
      // The window is closed by now: a program left without one ends, as when the user closes it.
      if (!installer) update::exit_process_now(0);
      return installer;
    };
    install.exit_process = update::exit_process_now;
    // A cut download waits here for the next start; without a cache folder
    // it is kept in the temporary directory instead.
    if (auto cache = platform::user_cache_folder(config.identifier)) install.download_folder = *cache / "update";
    auto launched =
        launch::start_check_for_update({app, std::string(webview::local_origin()), std::string(build::site_origin),
                                        launch::update_steps(updater, std::move(install))});
    // A sequence that cannot start changes nothing the user sees: the boot page goes on.
    if (!launched) diagnostics::log_line("update: the launch sequence did not start: " + launched.error().message);
    return {};
  };

  auto ran = webview::run_application(std::move(options));
  if (!ran) {
    if (auto* setup = std::get_if<webview::SetupFailed>(&ran.error()))
      return fatal("Failed to setup app: " + setup->error.message, setup->error.kind);
    return fatal("error while running Tide-Wise: " + std::get<webview::BuildFailed>(ran.error()).error.message);
  }
  return 0;
}

}  // namespace tw::app
