#include "launch/launch.h"

#include <memory>
#include <system_error>
#include <thread>

#include "navigation/url.h"

namespace tw::launch {

UpdateSteps update_steps(update::UpdaterOptions options, update::InstallHooks hooks) {
  auto shared_options = std::make_shared<const update::UpdaterOptions>(std::move(options));
  auto shared_hooks = std::make_shared<const update::InstallHooks>(std::move(hooks));
  return UpdateSteps{
      [shared_options] { return update::set_up_updater(*shared_options); },
      [](const update::Updater& updater) { return update::find_update(updater); },
      [shared_hooks](const update::Updater& updater, const update::PendingUpdate& pending,
                     const ProgressSink& progress) {
        update::InstallHooks with_progress = *shared_hooks;
        with_progress.on_progress = progress;
        return update::apply_update(updater, pending, with_progress);
      },
  };
}

std::string updating_page_url(std::string_view local_origin) {
  return std::string(local_origin) + std::string(updating_page_path);
}

std::string start_url(std::string_view site_origin) { return std::string(site_origin) + std::string(start_path); }

void check_for_update(const LaunchContext& context) {
  // Anything thrown on the way (out of memory, a fault in a step) is a failed
  // update like any other: the window goes to the start address once the
  // updating page was asked for, and stays where it is before that.
  std::optional<platform::WindowHandle> window;
  bool updating_page_shown = false;
  try {
    auto updater = context.update.set_up();
    if (!updater) return;

    // Failures of the check itself show nothing: the boot page decides what
    // the window shows.
    auto pending = context.update.find(*updater);
    if (!pending || !*pending) return;

    window = context.app.get_window(platform::main_window_label);
    if (window) {
      updating_page_shown = true;
      window->navigate(updating_page_url(context.local_origin));
    }

    // The progress line: the reporter decides when (at most twice a second),
    // the window runs the script that writes it into the updating page.
    ProgressSink progress;
    if (window) {
      auto reporter = std::make_shared<update::ProgressReporter>();
      progress = [window, reporter, page = updating_page_url(context.local_origin)](const update::DownloadProgress& p) {
        if (auto line = reporter->observe(p, update::ProgressReporter::Clock::now()))
          window->evaluate_script(update::progress_script(page, *line));
      };
    }

    // Returns only when the update did not end the process.
    if (context.update.apply(*updater, **pending, progress)) return;
  } catch (...) {
    if (!updating_page_shown) return;
  }
  if (!window) return;
  try {
    window->navigate(start_url(context.site_origin));
  } catch (...) {
    // Nothing more to do: the sequence ends either way.
  }
}

Result<void> start_check_for_update(LaunchContext context) {
  if (!navigation::parse_url(updating_page_url(context.local_origin)))
    return fail(ErrorKind::invalid_argument, "updating url");
  if (!navigation::parse_url(start_url(context.site_origin)))
    return fail(ErrorKind::invalid_argument, "start url");
  if (!context.update.set_up || !context.update.find || !context.update.apply)
    return fail(ErrorKind::invalid_argument, "the launch sequence has no update component");
  try {
    std::thread([context = std::move(context)] {
      // No exception may leave the thread: it would end the process.
      try {
        check_for_update(context);
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::platform, std::string("cannot start the launch sequence's thread: ") + e.what());
  }
  return {};
}

}  // namespace tw::launch
