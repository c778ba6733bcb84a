#include "launch/launch.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "diagnostics/log.h"
#include "navigation/url.h"

namespace tw::launch {
namespace {

// One line for each way the sequence ends early; the messages name the
// address or file concerned, without queries (diagnostics/log.h).
void log_update(std::string_view what, std::string_view message) {
  diagnostics::log_line("update: " + std::string(what) + ": " + diagnostics::without_queries(message));
}

}  // namespace

UpdateSteps update_steps(Result<update::Updater> set_up, update::InstallHooks hooks) {
  auto shared_updater = std::make_shared<const Result<update::Updater>>(std::move(set_up));
  auto shared_hooks = std::make_shared<const update::InstallHooks>(std::move(hooks));
  return UpdateSteps{
      [shared_updater] { return *shared_updater; },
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
  std::optional<webview::WindowHandle> window;
  bool updating_page_shown = false;
  try {
    auto updater = context.update.set_up();
    if (!updater) {
      log_update("no update check, the updater is not set up", updater.error().message);
      return;
    }

    // Failures of the check itself show nothing: the boot page decides what
    // the window shows.
    auto pending = context.update.find(*updater);
    if (!pending) {
      log_update("the update check failed", pending.error().message);
      return;
    }
    if (!pending->has_value()) return;
    const update::PendingUpdate& found = pending->value();

    window = context.app.get_window(webview::main_window_label);
    if (!window) diagnostics::log_line("update: the main window is gone; the update goes on without the updating page");
    if (window) {
      updating_page_shown = true;
      window->navigate(updating_page_url(context.local_origin));
    }

    // The progress line: the reporter decides when (at most twice a second),
    // the window runs the script that writes it into the updating page. The
    // window keeps the last line and writes it again once the updating page
    // has loaded: the first line (the one announced to screen readers) comes
    // before the page asked for just above has replaced the one on screen.
    ProgressSink progress;
    if (window) {
      auto reporter = std::make_shared<update::ProgressReporter>();
      progress = [window, reporter, page = updating_page_url(context.local_origin)](const update::DownloadProgress& p) {
        if (auto line = reporter->observe(p, update::ProgressReporter::Clock::now()))
          window->write_to_page(page, update::progress_script(page, *line));
      };
    }

    // Returns only when the update did not end the process.
    auto applied = context.update.apply(*updater, found, progress);
    if (applied) return;
    log_update("the update to " + found.version + " failed", applied.error().message);
  } catch (const std::exception& e) {
    log_update("the launch sequence failed", e.what());
    if (!updating_page_shown) return;
  } catch (...) {
    log_update("the launch sequence failed", "an unknown exception");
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
  // The message begins with the constant's name, then names the address.
  if (auto page = updating_page_url(context.local_origin); !navigation::parse_url(page))
    return fail(ErrorKind::invalid_argument, "updating url: \"" + page + "\" is not an absolute address");
  if (auto start = start_url(context.site_origin); !navigation::parse_url(start))
    return fail(ErrorKind::invalid_argument, "start url: \"" + start + "\" is not an absolute address");
  if (!context.update.set_up || !context.update.find || !context.update.apply)
    return fail(ErrorKind::invalid_argument, "the launch sequence has no update component");
  try {
    std::thread([context = std::move(context)] {
      // No exception may leave the thread: it would end the process.
      try {
        check_for_update(context);
      } catch (...) {
        diagnostics::log_line("update: the launch sequence ended on an exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::platform, std::string("cannot start the launch sequence's thread: ") + e.what());
  }
  return {};
}

}  // namespace tw::launch
