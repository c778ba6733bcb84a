// The launch sequence: at every start, look for a newer release; when one is
// offered, show the updating page and install it; when that fails, open the
// service's start address.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "update/progress.h"
#include "update/updater.h"
#include "webview/window_handle.h"

namespace tw::launch {

inline constexpr std::string_view updating_page_path = "/updating.html";
inline constexpr std::string_view start_path = "/app/start";

// Where the download's progress goes while it runs.
using ProgressSink = std::function<void(const update::DownloadProgress&)>;

// The update component as the sequence uses it; tests put fakes here.
struct UpdateSteps {
  std::function<Result<update::Updater>()> set_up;
  std::function<Result<std::optional<update::PendingUpdate>>(const update::Updater&)> find;
  // Returns only on failure (or when a fake exit function returned). Reports
  // the download's progress to `progress` as it goes.
  std::function<Result<void>(const update::Updater&, const update::PendingUpdate&, const ProgressSink& progress)> apply;
};

struct LaunchContext {
  webview::AppHandle app;    // the sequence's own copy
  std::string local_origin;  // webview::local_origin()
  std::string site_origin;   // build::site_origin
  UpdateSteps update;
};

// The real update component: set_up_updater(options), find_update, and
// apply_update with `hooks`.
// The steps of the real update component. The updater was set up once, at
// start-up (update::set_up_updater); a set-up that failed ends the sequence
// at its first step.
[[nodiscard]] UpdateSteps update_steps(Result<update::Updater> set_up, update::InstallHooks hooks);

// "<local origin>/updating.html" and "<site origin>/app/start".
[[nodiscard]] std::string updating_page_url(std::string_view local_origin);
[[nodiscard]] std::string start_url(std::string_view site_origin);

// Runs the sequence to its end on the calling thread:
//  1. set up the update component; on failure, end;
//  2. find_update; an error or no update ends it, leaving the window alone;
//  3. look up the window "main" and, if it exists, navigate it to the updating page;
//  4. apply_update (on success the process ends inside it), writing the
//     download's progress line into the updating page as it goes;
//  5. on failure, navigate the window found in 3 (if any) to the start address.
// Navigation outcomes are ignored; nothing is reported. An exception thrown
// by any step counts as that step's failure (in 4, or in 3 once the updating
// page was requested: the start address; before that: nothing); none leaves
// this function.
void check_for_update(const LaunchContext& context);

// Checks that both addresses can be formed, then runs check_for_update on a
// thread of its own, independent of the event loop, and returns at once.
// Nobody waits for that thread; it is abandoned when the process ends.
[[nodiscard]] Result<void> start_check_for_update(LaunchContext context);

}  // namespace tw::launch
