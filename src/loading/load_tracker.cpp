#include "loading/load_tracker.h"

#include <algorithm>
#include <utility>

#include "diagnostics/log.h"

namespace tw::loading {

std::string CrashRecovery::address_after_crash(std::string_view current, std::chrono::steady_clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= crash_loop_window) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() >= crashes_before_offline || current.empty()) return offline_url_;
  return std::string(current);
}

LoadTracker::LoadTracker(NavigationHooks hooks, LoadCalls& calls, Clock now)
    : hooks_(std::move(hooks)), calls_(calls), now_(std::move(now)), recovery_(hooks_.offline_url) {}

bool LoadTracker::site_load() const { return current_.decision && current_.decision->site; }

void LoadTracker::stop_stall_clock() { calls_.disarm_stall_timer(); }

void LoadTracker::begin_load() {
  current_ = Load{};
  current_.id = ++last_id_;
}

LoadTracker::Started LoadTracker::started(std::optional<std::string_view> url) {
  stop_stall_clock();
  begin_load();
  const LoadId id = current_.id;
  return Started{.id = id, .loads = url ? heading_for(id, *url) : true};
}

bool LoadTracker::heading_for(LoadId id, std::string_view url) {
  if (!is_current(id)) return true;  // not the window's load any more: the tracker has no say in it
  if (current_.decision && current_.decision->url.text == url) return true;  // the same address, already decided
  current_.addresses.emplace_back(url);
  if (!hooks_.decide) return true;
  navigation::NavigationDecision decision = hooks_.decide(url);
  if (!decision.loads()) {
    // Handed over or refused here, at the first address of the load that
    // leaves the allowed set; the engine stops it.
    current_.refusal_applied = true;
    if (hooks_.apply) (void)hooks_.apply(decision);
    return false;
  }
  calls_.heading_for(decision);
  current_.decision = std::move(decision);
  if (hooks_.apply) (void)hooks_.apply(*current_.decision);
  // Each address of the site's load gets the whole delay for its response.
  stop_stall_clock();
  if (site_load() && hooks_.stalled && hooks_.stall_after.count() > 0) calls_.arm_stall_timer(hooks_.stall_after);
  return true;
}

bool LoadTracker::awaiting_response(LoadId id) const {
  return is_current(id) && current_.decision && !current_.responded;
}

void LoadTracker::responded(LoadId id) {
  if (!is_current(id)) return;
  current_.responded = true;
  stop_stall_clock();
}

void LoadTracker::report_answered(int http_status) {
  if (current_.answer_reported || !current_.decision) return;
  current_.answer_reported = true;
  if (hooks_.answered) hooks_.answered(*current_.decision, http_status);
}

void LoadTracker::committed(LoadId id, std::string_view shown_url, std::optional<int> http_status) {
  if (!is_current(id)) return;
  responded(id);
  shown_url_ = std::string(shown_url);
  // Once, with the status: now where the engine knows it, else at the end.
  if (http_status) report_answered(*http_status);
}

bool LoadTracker::failed(LoadId id, LoadFailure failure, std::optional<std::string_view> url, int http_status) {
  if (!is_current(id)) return false;
  if (failure == LoadFailure::blocked) {
    // The engine's content rules stopped the top frame before its request
    // left: the policy's hand-off or refusal of that address happens now,
    // unless it happened as the load headed for it.
    if (!current_.refusal_applied && url && hooks_.decide) {
      const navigation::NavigationDecision blocked = hooks_.decide(*url);
      if (!blocked.loads() && hooks_.apply) (void)hooks_.apply(blocked);
    }
    current_.refusal_applied = true;
    end_without_page();
    return true;
  }
  // The failure of a load that another one has already replaced (the probe
  // sent the window to the offline page while the site's load was pending,
  // or the replaced load's cancellation) names an address this load never
  // headed for: it must not put the engine's error page over the newer page,
  // nor end it. Any address of this load's own (the first, a hop, the
  // refused hop it was stopped at) ends this load.
  if (url && !current_.addresses.empty() && std::ranges::find(current_.addresses, *url) == current_.addresses.end())
    return true;
  const bool before_response = !current_.responded;
  end_without_page();
  // A load the policy cancelled, or another load replaced, stays quiet.
  if (failure == LoadFailure::cancelled) return true;
  // No response at all, or a refused certificate: for the site, the program
  // shows a page of its own instead of the engine's error page.
  if (fails_as_unanswered(failure))
    return before_response && site_load() && hooks_.unreachable && hooks_.unreachable(*current_.decision);
  // A response with an error status was an answer, which the core judges.
  if (http_status > 0) report_answered(http_status);
  return false;
}

void LoadTracker::end_without_page() {
  stop_stall_clock();
  current_.responded = true;
  current_.failed = true;
}

void LoadTracker::finished(LoadId id, std::string_view shown_url, std::optional<int> http_status) {
  if (!is_current(id)) return;
  stop_stall_clock();
  current_.responded = true;
  if (current_.failed) return;  // the end of a failed load: no page of its own
  if (!current_.answer_reported) report_answered(http_status.value_or(0));
  // What the window keeps for this page is written again now that it is there.
  if (auto script = kept_.after_load(shown_url)) calls_.run_script(*script);
}

void LoadTracker::process_lost(ProcessLoss loss, std::optional<std::string_view> view_url) {
  // Any other process's end leaves the load under way, its stall clock and
  // its offline fallback alone.
  if (loss != ProcessLoss::page) return;
  stop_stall_clock();
  begin_load();  // nothing of the lost page's load counts any more
  const std::string shown = view_url && !view_url->empty() ? std::string(*view_url) : shown_url_;
  const std::string next = recovery_.address_after_crash(shown, now_());
  diagnostics::log_line(next == shown ? "the page's process ended: loading the page again"
                                      : "the page's process ended again: showing the offline page");
  calls_.navigate(next);
}

void LoadTracker::stall_timer_fired() {
  if (current_.responded || !site_load() || !hooks_.stalled) return;
  hooks_.stalled(*current_.decision);
}

void LoadTracker::write_to_page(std::string page_url, std::string script) {
  calls_.run_script(script);
  kept_.keep(std::move(page_url), std::move(script));
}

}  // namespace tw::loading
