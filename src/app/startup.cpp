#include "app/startup.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/platform_name.h"
#include "build_settings.h"
#include "bundle/bundle.h"
#include "config/built_in_config.h"
#include "platform/shell.h"
#include "platform/thread.h"

namespace tw::app {
namespace {

constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return startup_failure_status;
}

}  // namespace

int run_program(int argc, char** argv) {
  // The program takes no options of its own; the arguments are kept for the
  // installer after an update.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::optional<Result<config::BuiltInConfig>> built;
  if (!platform::run_on_thread_with_stack(config_thread_stack, [&built] { built = config::build_config(); }))
    return fatal("unable to create thread with 8MiB stack");
  if (!built || !*built)
    return fatal("the built-in configuration failed while being created: " +
                 (built ? built->error().message : std::string("no result")));
  const config::BuiltInConfig config = std::move(**built);

  // The update component reads its settings when it is set up at start.
  auto updater = config::updater_settings(config);
  if (!updater) return fatal("error while running Tide-Wise: " + updater.error().message);

  platform::ApplicationOptions options;
  options.identifier = config.identifier;
  options.default_icon = platform::load_default_icon();
  options.bundle = &bundle::compiled_bundle();
  options.serve.local_origin = platform::local_origin();
  options.serve.content_security_policy = config.content_security_policy;
  options.serve.exempt_directives = config.csp_exempt;
  options.trusted_certificate_pem = build::test_tls_certificate_pem;
  if (!options.trusted_certificate_pem.empty())
    options.trusted_certificate_hosts = {std::string(build::site_host), "www." + std::string(build::site_host),
                                         std::string(build::backend_host)};
  options.setup = [&config](const platform::AppHandle& app) -> Result<void> {
    auto window = platform::create_window(
        app, main_window_options(config, platform::local_origin(), std::string(), platform_name,
                                 [](std::string_view) { return true; }));
    if (!window) return window;
    return {};
  };

  auto ran = platform::run_application(std::move(options));
  if (!ran) {
    if (auto* setup = std::get_if<platform::SetupFailed>(&ran.error()))
      return fatal("Failed to setup app: " + setup->error.message);
    return fatal("error while running Tide-Wise: " + std::get<platform::BuildFailed>(ran.error()).error.message);
  }
  return 0;
}

}  // namespace tw::app
