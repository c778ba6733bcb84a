// The life of the window's top-frame loads, for every engine alike. A back
// end reports what its engine tells it of the top frame (a load started, its
// address, a redirect hop, the response, the commit, a failure, the end, the
// page's process lost, the stall timer) with the tracker's id of the load,
// and carries out what the tracker asks back through LoadCalls. Every rule
// about a load lives here: which load is current and wins over the others,
// when the site's load counts as answered, stalled or unreachable, what the
// window reloads after its page's process ended, which script a page gets
// again after its load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "navigation/policy.h"

namespace tw::loading {

// The navigation policy as a web view asks it, on the main thread, and what
// the window's load tracker (LoadTracker, below) tells of the site's
// loads. Every top-frame navigation (links, scripts, forms, each redirect
// hop, reloads, history moves, cached restores) is decided before its
// request leaves the window and applied once as it starts: a hand-off or a
// refusal makes no request at all, an allowed navigation is noted before its
// response. Navigations of inner frames are never handed off or noted.
struct NavigationHooks {
  // The decision for an address, without effects. Safe to call for any frame.
  std::function<navigation::NavigationDecision(std::string_view url)> decide;
  // Carries out a top-frame decision (notes, hand-off). True: it loads.
  std::function<bool(const navigation::NavigationDecision& decision)> apply;
  // The current allowed top-frame navigation was answered, once: its page is
  // in the window (network, proxy, cache or service worker alike).
  // `http_status` is its main resource's HTTP status, 0 where none is known.
  std::function<void(const navigation::NavigationDecision& decision, int http_status)> answered;
  // The site's current load has had no response for `stall_after`.
  std::function<void(const navigation::NavigationDecision& decision)> stalled;
  std::chrono::milliseconds stall_after{0};
  // The site's current load failed before any response, with no server
  // answering or a refused certificate. True when the program shows a page
  // of its own: the engine's error page must not replace it.
  std::function<bool(const navigation::NavigationDecision& decision)> unreachable;
  // The page shown instead of a page whose process keeps ending (the
  // window's load tracker reloads any other page after its process ended).
  std::string offline_url;
  // The policy as a content rule list (navigation/content_rules.h), for
  // engines that block top-frame loads by rules; empty where unused.
  std::string content_rules;
  // A page asks for a new window (a link with a target, window.open, the
  // context menu). The program keeps one window: the address is decided like
  // a navigation of this one. Hands over or refuses what does not load here
  // and returns nothing; returns the address to load in this window instead.
  std::function<std::optional<std::string>(std::string_view url)> new_window;
  // Whether a download from this address may be saved. Refused downloads
  // make no file.
  std::function<bool(std::string_view url)> download_allowed;
};

// How a top-frame load failed, in the engines' common terms.
enum class LoadFailure {
  no_answer,    // no server answered: refused, reset, timed out, no such host (the link is down or lost)
  certificate,  // the TLS handshake failed on a certificate (a sign-in portal's, an interception box's, a bad one)
  cancelled,    // the navigation was cancelled or replaced
  blocked,      // the engine's content rules stopped it before its request left
  other,        // anything else
};

// Whether a failed load of the site goes the way of a load no server
// answered (the offline page, which comes back by itself). A refused
// certificate does too: no engine's certificate error page, which may offer
// to go on regardless, stays on screen.
[[nodiscard]] constexpr bool fails_as_unanswered(LoadFailure failure) {
  return failure == LoadFailure::no_answer || failure == LoadFailure::certificate;
}

// Which process of the web view ended unexpectedly.
enum class ProcessLoss {
  page,   // the process that drew the window's page: the page is gone and nothing reloads by itself
  other,  // a helper the engine restarts by itself (GPU, a frame's renderer, utilities): the page goes on
};

// What the window does when its page's process ends unexpectedly (a crash,
// or the system killing it): load again the address it was showing, which
// the navigation policy decides again, unless the page keeps crashing: the
// third crash within a minute shows the offline page instead, so a page that
// crashes the engine cannot keep the window in a loop.
inline constexpr std::size_t crashes_before_offline = 3;
inline constexpr std::chrono::seconds crash_loop_window{60};

class CrashRecovery {
 public:
  explicit CrashRecovery(std::string offline_url) : offline_url_(std::move(offline_url)) {}

  // The address to load after a crash at `now` of a window that showed
  // `current` (empty when it showed nothing yet: the offline page then too).
  [[nodiscard]] std::string address_after_crash(std::string_view current, std::chrono::steady_clock::time_point now);

 private:
  std::string offline_url_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

// The script a window keeps for one of its pages (WindowHandle::write_to_page).
class KeptPageScript {
 public:
  void keep(std::string page_url, std::string script) {
    page_url_ = std::move(page_url);
    script_ = std::move(script);
  }
  // The script to run once a top-frame load of `loaded_url` has finished:
  // the kept one when that is its page, else nothing.
  [[nodiscard]] std::optional<std::string> after_load(std::string_view loaded_url) const {
    if (script_.empty() || loaded_url != page_url_) return std::nullopt;
    return script_;
  }

 private:
  std::string page_url_;
  std::string script_;
};

// The tracker's name for one top-frame load; 0 names none.
using LoadId = std::uint64_t;

// What the tracker asks of its window, on the main thread.
class LoadCalls {
 public:
  virtual ~LoadCalls() = default;
  // A new top-frame load of `url`, started after the engine's current event
  // has returned (never inside it); it is decided again as it starts.
  virtual void navigate(const std::string& url) = 0;
  // Runs a script in the top frame of the page shown; its result is ignored.
  virtual void run_script(const std::string& script) = 0;
  // Arms the window's one stall timer (replacing an armed one): once `after`
  // has passed it reports LoadTracker::stall_timer_fired, once.
  virtual void arm_stall_timer(std::chrono::milliseconds after) = 0;
  virtual void disarm_stall_timer() = 0;
  // The window is about to load a page of this decision (its first address
  // or a redirect hop that loads): what the engine prepares for that kind of
  // page. Most engines need nothing.
  virtual void heading_for(const navigation::NavigationDecision&) {}
};

class LoadTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `hooks` decide and note each address (decide, apply) and hear of the
  // site's loads (answered, stalled, unreachable); `calls` outlives the
  // tracker. `now` is the clock of the crash-loop guard.
  LoadTracker(NavigationHooks hooks, LoadCalls& calls, Clock now = std::chrono::steady_clock::now);

  // A new top-frame load started; it replaces the load before it, whose
  // later events are ignored. `url` is its address when the engine knows it
  // already; otherwise the engine reports it with heading_for once known.
  // `loads` is false when the address does not load in the window: the
  // engine stops it (whatever the policy hands to the system has been
  // handed over).
  struct Started {
    LoadId id = 0;
    bool loads = true;
  };
  Started started(std::optional<std::string_view> url);
  // The load heads for `url`: its first address once known, or a redirect
  // hop. Decided, and applied when it loads (the hand-off of one that does
  // not load happens here, and false tells the engine to stop it). An
  // address the load already heads for is not decided again.
  bool heading_for(LoadId id, std::string_view url);
  // The main resource's response arrived: the stall clock stops, and the
  // load can no longer be unreachable.
  void responded(LoadId id);
  // The load's page is committed in the window, at `shown_url`: its first
  // bytes arrived (from the network, a proxy, the cache or the site's
  // service worker). `http_status` is its main resource's status where the
  // engine knows it by now (0 when it has none, as for a local page);
  // nothing when it learns it only at the end.
  void committed(LoadId id, std::string_view shown_url, std::optional<int> http_status);
  // The load failed. `url` is the address the engine names for the failure,
  // where it names one (a failure naming an address the load never headed
  // for belongs to a load it replaced); `http_status` is the status of a
  // response it failed with, 0 for none. True when the program shows a page
  // of its own instead: the engine must not put its error page up.
  bool failed(LoadId id, LoadFailure failure, std::optional<std::string_view> url, int http_status = 0);
  // The load finished with its page shown at `shown_url`. `http_status` as
  // for committed, for an engine that learns it only now.
  void finished(LoadId id, std::string_view shown_url, std::optional<int> http_status = std::nullopt);
  // The window's page process ended. `view_url` is the address the view
  // shows now, where the engine can still tell (it counts same-document
  // moves); otherwise the page last committed is loaded again.
  void process_lost(ProcessLoss loss, std::optional<std::string_view> view_url);
  // The stall timer armed by the tracker has fired.
  void stall_timer_fired();

  // WindowHandle::write_to_page on the main thread: the script runs in the
  // page shown now, and again once a load of `page_url` has finished.
  void write_to_page(std::string page_url, std::string script);

  // The current load; 0 before the first.
  [[nodiscard]] LoadId current() const { return current_.id; }
  // Whether load `id` is the current one and has had no response yet: an
  // address change the engine reports now is a redirect hop.
  [[nodiscard]] bool awaiting_response(LoadId id) const;
  // The address of the page last committed in the window; empty before the first.
  [[nodiscard]] const std::string& shown_url() const { return shown_url_; }

 private:
  struct Load {
    LoadId id = 0;
    std::optional<navigation::NavigationDecision> decision;  // of its latest address that loads
    std::vector<std::string> addresses;                      // every address it headed for, loading or not
    bool refusal_applied = false;                            // an address of it that does not load was applied
    bool responded = false;
    bool answer_reported = false;
    bool failed = false;
  };
  [[nodiscard]] bool is_current(LoadId id) const { return id != 0 && id == current_.id; }
  [[nodiscard]] bool site_load() const;
  void stop_stall_clock();
  void end_without_page();
  void begin_load();
  void report_answered(int http_status);

  NavigationHooks hooks_;
  LoadCalls& calls_;
  Clock now_;
  CrashRecovery recovery_;
  KeptPageScript kept_;
  LoadId last_id_ = 0;
  Load current_;
  std::string shown_url_;
};

}  // namespace tw::loading
