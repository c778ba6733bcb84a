// WebKitGTK + GTK 3 back end of the desktop web-view shell.
//
// Every GTK and WebKit call happens on the main thread. Other threads reach
// the window only through WindowHandle::navigate and ::evaluate_script, which
// post to the main context.

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "diagnostics/log.h"
#include "platform/downloads.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/load_failure.h"
#include "platform/shell.h"
#include "platform/shortcuts.h"
#include "platform/window_labels.h"

namespace tw::platform {
namespace {

using gtk::GBytesPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr std::string_view scheme = "tidewise";
constexpr std::string_view host = "tidewise.localhost";
constexpr std::string_view origin = "tidewise://tidewise.localhost";

// The top-frame navigation under way. WebKitGTK proposes navigations of every
// frame alike, with no way to tell the top frame's; `load-changed` is the top
// frame's alone, and at WEBKIT_LOAD_STARTED the view still reports the shown
// page's address for a navigation the page started. So a top-frame
// navigation is decided when its main resource starts to load (the view names
// it its main resource), or at WEBKIT_LOAD_COMMITTED for one that loads no
// resource (a page restored from the page cache, "about:blank"). A redirect
// hop shows as a change of the view's address while the load is under way.
struct TopFrameLoad {
  bool awaiting_address = false;                              // started; its address is not known yet
  std::optional<navigation::NavigationDecision> decision;     // of its latest address that loads
  std::optional<navigation::NavigationDecision> blocked_hop;  // a redirect hop the content rules stop
  bool answered = false;                                      // a response arrived (or the load ended)
  guint stall_timer = 0;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHooks navigation;
  TopFrameLoad load;
  std::string shown_uri;  // the address of the page on screen (its last committed load)
  KeptPageScript kept_script;
  GtkWidget* notice = nullptr;        // the bar above the page that names a finished download
  GtkWidget* notice_label = nullptr;  // its text
  std::string notice_folder;          // the folder its button opens
  double scroll_zoom = 0;             // Ctrl+wheel movement not yet turned into a zoom step
  WebKitHardwareAccelerationPolicy site_drawing = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;  // the engine's own
};

// Main-thread state of the running application.
struct Shell {
  ApplicationOptions options;
  GObjectPtr<WebKitWebContext> context;
  std::string cache_dir;
  std::map<std::string, Window, std::less<>> windows;
  std::optional<Error> setup_error;
  AppHandle handle;
};
Shell* shell = nullptr;

// Set on the main thread when the windows close because the process is about
// to end for an installer: the event loop must not end with them.
bool closing_for_exit = false;

void queue_navigation(std::string label, std::string url);

// WebKit reports a top-frame load stopped by a content rule with this code of
// its policy error domain (it has no name in the public enumeration).
constexpr int load_blocked_by_content_rule = 104;

void answer_local(WebKitURISchemeRequest* request) {
  // The path with its query and fragment; an address that does not parse gets
  // the bundle's answer for no page.
  auto url = navigation::parse_url(webkit_uri_scheme_request_get_uri(request));
  const std::string path = url ? navigation::request_path(*url) : "/";

  bundle::Response answer = bundle::serve(*shell->options.bundle, path, shell->options.serve);
  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Every request of the local scheme gets an answer; one that cannot be made
// finishes with an error instead of leaving the page waiting.
void serve_local(WebKitURISchemeRequest* request, gpointer) {
  try {
    if (shell && shell->options.bundle) {
      answer_local(request);
      return;
    }
  } catch (...) {
    // No exception may cross into GTK; the request fails below.
  }
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the local page could not be served"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Runs a script in the page's own world; no result is wanted, so no callback.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void stop_stall_timer(TopFrameLoad& load) {
  if (load.stall_timer != 0) g_source_remove(load.stall_timer);
  load.stall_timer = 0;
}

gboolean on_stall(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->load.stall_timer = 0;
  if (window->load.answered || !window->load.decision || !window->navigation.stalled) return G_SOURCE_REMOVE;
  try {
    window->navigation.stalled(*window->load.decision);
  } catch (...) {
    // No exception may cross into GTK.
  }
  return G_SOURCE_REMOVE;
}

// The pages of the bundle are drawn without compositing, the site's as the
// engine chooses. A composited frame is costly where GL is drawn in software
// (a whole frame for each change of the offline page's once-a-second
// countdown, several percent of a core on a battery for hours), while drawing
// a small, mostly still page into its backing store costs next to nothing on
// any machine. The setting follows each top-frame load before it commits.
void draw_for(Window* window, navigation::NavigationAction action) {
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  const WebKitHardwareAccelerationPolicy wanted = action == navigation::NavigationAction::load_local
                                                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                      : window->site_drawing;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted)
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
}

// The top frame is on its way to `uri` (its first address or a redirect hop):
// decide it, and apply the decision of an address that loads. One that does
// not load is stopped by the content rules before its request is sent, and
// applied when the engine reports that (on_load_failed).
void top_frame_heads_for(Window* window, std::string_view uri) {
  TopFrameLoad& load = window->load;
  load.awaiting_address = false;
  if (load.decision && load.decision->url.text == uri) return;  // the same address, already decided
  if (!window->navigation.decide) return;
  navigation::NavigationDecision decision = window->navigation.decide(uri);
  if (!decision.loads()) {
    load.blocked_hop = std::move(decision);
    return;
  }
  load.decision = std::move(decision);
  draw_for(window, load.decision->action);
  if (window->navigation.apply) window->navigation.apply(*load.decision);
  stop_stall_timer(load);
  if (load.decision->action == navigation::NavigationAction::load_remote && window->navigation.stalled &&
      window->navigation.stall_after.count() > 0)
    load.stall_timer = g_timeout_add(static_cast<guint>(window->navigation.stall_after.count()), on_stall, window);
}

// A page asked for a new window: the program keeps one. The address loads in
// this window (queued, and decided again as it starts), or the policy hands
// it over or refuses it; no second view is made and nothing is requested.
void open_new_window_request(Window* window, const char* uri) {
  if (!window->navigation.new_window) return;
  if (auto here = window->navigation.new_window(uri ? uri : "")) queue_navigation(window->label, std::move(*here));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<Window*>(data);
  const NavigationHooks& hooks = window->navigation;
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      webkit_policy_decision_ignore(decision);  // the engine then makes no window ("create" is not raised)
      open_new_window_request(window, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && hooks.decide) {
      // Any frame. Addresses nothing may load (unknown schemes, local-host
      // forms this engine cannot serve) stop here; a mail address goes to the
      // system here, as it makes no request the content rules could stop;
      // everything else goes ahead, and the content rules keep every other
      // address the policy does not load out of the top frame.
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const navigation::NavigationDecision proposed = hooks.decide(uri ? uri : "");
      const bool mail = proposed.action == navigation::NavigationAction::hand_off && proposed.url.scheme == "mailto";
      if (mail && hooks.apply) hooks.apply(proposed);
      if (proposed.action == navigation::NavigationAction::refuse || mail)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      window->load.answered = true;
      stop_stall_timer(window->load);
      // The content rules have let this address through; a response for one
      // the policy does not load would mean rules and policy disagree: refuse.
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
      if (hooks.decide && !hooks.decide(uri ? uri : "").loads()) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // the engine decides as usual (it downloads what it cannot show)
    }
  } catch (...) {
    // No exception may cross into GTK; a decision that failed refuses.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A new view asked for without a new-window decision first: none is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  try {
    open_new_window_request(static_cast<Window*>(data),
                            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  } catch (...) {
    // No exception may cross into GTK.
  }
  return nullptr;
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->load.awaiting_address || resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  try {
    top_frame_heads_for(window, uri ? uri : "");
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// A redirect hop of the top-frame load under way. A change of address at any
// other time is no navigation (a fragment, the history interface), and the
// view falling back to the shown page's address when a load stops is none
// either.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const TopFrameLoad& load = window->load;
  if (load.awaiting_address || load.answered || !load.decision) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || window->shown_uri == uri) return;
  try {
    top_frame_heads_for(window, uri);
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// The HTTP status of the top frame's committed page; 0 where it has none.
int status_of(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  TopFrameLoad& load = window->load;
  try {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        stop_stall_timer(load);
        load = TopFrameLoad{};
        load.awaiting_address = true;
        break;
      case WEBKIT_LOAD_COMMITTED: {
        // A load whose address never changed (a reload, a move to the same
        // address) is decided here at the latest.
        const char* uri = webkit_web_view_get_uri(view);
        if (load.awaiting_address) top_frame_heads_for(window, uri ? uri : "");
        window->shown_uri = uri ? uri : "";
        load.answered = true;
        stop_stall_timer(load);
        if (load.decision && window->navigation.answered) window->navigation.answered(*load.decision, status_of(view));
        break;
      }
      case WEBKIT_LOAD_FINISHED: {
        load.answered = true;
        stop_stall_timer(load);
        // What the window keeps for this page is written again now that it is there.
        const char* uri = webkit_web_view_get_uri(view);
        if (auto script = window->kept_script.after_load(uri ? uri : "")) run_script(view, *script);
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// What a failed load is, in the terms of the rule both engines follow
// (platform/load_failure.h). The engine reports a refused certificate (when
// no handler of load-failed-with-tls-errors took it) as a TLS error; any
// other failure before a response is a load no server answered.
platform::LoadFailure load_failure_of(const GError* error) {
  if (!error) return platform::LoadFailure::no_answer;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return platform::LoadFailure::cancelled;
  if (error->domain == G_TLS_ERROR) return platform::LoadFailure::certificate;
  return platform::LoadFailure::no_answer;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* window = static_cast<Window*>(data);
  TopFrameLoad& load = window->load;
  stop_stall_timer(load);
  const bool before_response = event == WEBKIT_LOAD_STARTED && !load.answered;
  load.answered = true;
  try {
    if (error && error->domain == WEBKIT_POLICY_ERROR && error->code == load_blocked_by_content_rule) {
      // The content rules stopped the top frame before its request left: the
      // policy's hand-off or refusal happens now, for the address that left
      // the allowed set (a redirect hop reports the first address here).
      navigation::NavigationDecision blocked =
          load.blocked_hop ? *load.blocked_hop : window->navigation.decide(uri ? uri : "");
      if (!blocked.loads() && window->navigation.apply) window->navigation.apply(blocked);
      return TRUE;
    }
    const platform::LoadFailure failure = load_failure_of(error);
    // A load the policy cancelled, or another load replaced, stays quiet.
    if (failure == platform::LoadFailure::cancelled) return TRUE;
    if (load.awaiting_address) top_frame_heads_for(window, uri ? uri : "");
    // The failure of a load that another one has already replaced (the probe
    // sent the window to the offline page while the site's load was pending)
    // must not put the engine's error page over the newer page.
    if (load.decision && uri && load.decision->url.text != uri) return TRUE;
    // No response at all, or a refused certificate: the program may show a
    // page of its own instead of the engine's error page.
    if (before_response && platform::fails_as_unanswered(failure) && load.decision && load.decision->loads() &&
        window->navigation.unreachable && window->navigation.unreachable(*load.decision))
      return TRUE;
  } catch (...) {
    // No exception may cross into GTK.
  }
  return FALSE;
}

// The web-content process is gone (crashed, or killed by the system): nothing
// reloads by itself, and the view would stay blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->navigation.after_crash) return;
  stop_stall_timer(window->load);
  window->load = TopFrameLoad{};
  try {
    const char* uri = webkit_web_view_get_uri(view);
    queue_navigation(window->label, window->navigation.after_crash(uri ? uri : ""));
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// The window's keys, alike on every engine (platform/shortcuts.h).
Key key_of(guint keyval) {
  switch (keyval) {
    case GDK_KEY_F5:
      return Key::f5;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return Key::r;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return Key::plus;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return Key::minus;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return Key::zero;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return Key::left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return Key::right;
    default:
      return Key::other;
  }
}

// Carries out a command of the window's keys. Reloads and history moves are
// top-frame loads like any other: the content rules and the policy decide them.
bool run_window_command(Window* window, WindowCommand command) {
  WebKitWebView* view = window->view;
  switch (command) {
    case WindowCommand::none:
      return false;
    case WindowCommand::reload:
      webkit_web_view_reload(view);
      return true;
    case WindowCommand::back:
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      return true;
    case WindowCommand::forward:
      if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
      return true;
    case WindowCommand::zoom_in:
    case WindowCommand::zoom_out:
    case WindowCommand::zoom_reset:
      // Per view and for this run only: nothing keeps the level.
      webkit_web_view_set_zoom_level(view, zoom_after(command, webkit_web_view_get_zoom_level(view)));
      return true;
  }
  return false;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  try {
    const KeyPress key{key_of(event->keyval), (event->state & GDK_CONTROL_MASK) != 0,
                       (event->state & GDK_MOD1_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0};
    return run_window_command(static_cast<Window*>(data), window_command(key)) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;  // no exception may cross into GTK
  }
}

// Ctrl+wheel zooms; a smooth wheel (touchpad) zooms one step per wheel notch's worth.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* window = static_cast<Window*>(data);
  double steps = 0;
  if (event->direction == GDK_SCROLL_UP) steps = -1;
  if (event->direction == GDK_SCROLL_DOWN) steps = 1;
  if (event->direction == GDK_SCROLL_SMOOTH) {
    window->scroll_zoom += event->delta_y;
    steps = std::trunc(window->scroll_zoom);
    window->scroll_zoom -= steps;
  }
  try {
    if (steps < 0) run_window_command(window, WindowCommand::zoom_in);
    if (steps > 0) run_window_command(window, WindowCommand::zoom_out);
  } catch (...) {
    // No exception may cross into GTK.
  }
  return TRUE;  // the page does not scroll meanwhile
}

// Downloads go to the user's Downloads folder (XDG), else the home folder.
std::filesystem::path downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder && folder[0] == '/' ? std::filesystem::path(folder) : std::filesystem::path(g_get_home_dir());
}

CreateOutcome create_new_file(const std::filesystem::path& path) {
  // Never through a link, never an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return CreateOutcome::created;
  }
  return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
}

// One download under way: the file made for it, and whether it failed.
struct DownloadState {
  std::filesystem::path file;
  bool failed = false;
};

Window* window_of_view(WebKitWebView* view) {
  if (!shell || !view) return nullptr;
  for (auto& [label, window] : shell->windows)
    if (window.view == view) return &window;
  return nullptr;
}

void show_download_notice(Window* window, const std::filesystem::path& file) {
  if (!window->notice) return;
  const std::string name = file.filename().string();
  const std::string text = "Downloaded \u201c" + name + "\u201d to " + file.parent_path().filename().string() + ".";
  gtk_label_set_text(GTK_LABEL(window->notice_label), text.c_str());
  window->notice_folder = file.parent_path().string();
  gtk_widget_show(window->notice);
  if constexpr (build::test_event_log) diagnostics::log_line("download: notice shown for " + name);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  try {
    const std::filesystem::path folder = downloads_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto file = reserve_download_file(folder, suggested ? suggested : "", create_new_file);
    if (!file) {
      diagnostics::log_line("download: not saved: " + file.error().message);
      webkit_download_cancel(download);
      return TRUE;
    }
    state->file = *file;
    gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
    if (!uri) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // The file is the program's own, made empty just now for this download.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } catch (...) {
    webkit_download_cancel(download);  // no exception may cross into GTK
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  try {
    if (state->file.empty()) return;
    if (state->failed) {
      // Only the file made for this download goes; nothing the user had.
      std::error_code ignored;
      std::filesystem::remove(state->file, ignored);
      return;
    }
    if constexpr (build::test_event_log) diagnostics::log_line("download: saved " + state->file.string());
    if (Window* window = window_of_view(webkit_download_get_web_view(download)))
      show_download_notice(window, state->file);
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// Every download the engine starts: refused unless it comes from where pages
// load; otherwise saved under a new name in the Downloads folder. Nothing
// downloaded is opened.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  try {
    Window* window = window_of_view(webkit_download_get_web_view(download));
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!window || !window->navigation.download_allowed || !window->navigation.download_allowed(uri ? uri : "")) {
      webkit_download_cancel(download);
      return;
    }
    auto* state = new DownloadState{};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(on_download_finished), state,
        [](gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); }, static_cast<GConnectFlags>(0));
  } catch (...) {
    webkit_download_cancel(download);  // no exception may cross into GTK
  }
}

void on_notice_response(GtkInfoBar* bar, gint response, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (response == GTK_RESPONSE_ACCEPT && !window->notice_folder.empty()) {
    // The folder, not the file: nothing downloaded is opened by the program.
    if (gchar* uri = g_filename_to_uri(window->notice_folder.c_str(), nullptr, nullptr)) {
      GError* raw = nullptr;
      g_app_info_launch_default_for_uri(uri, nullptr, &raw);
      GErrorPtr error(raw);
      g_free(uri);
    }
  }
  gtk_widget_hide(GTK_WIDGET(bar));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  open_window_labels().remove(*label);
  if (shell) {
    if (auto it = shell->windows.find(*label); it != shell->windows.end()) stop_stall_timer(it->second.load);
    shell->windows.erase(*label);
  }
  delete label;
  if (shell && shell->windows.empty() && !closing_for_exit) gtk_main_quit();
}

GObjectPtr<GdkPixbuf> pixbuf_from(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
}

struct NavigateRequest {
  std::string label;
  std::string url;
};

gboolean navigate_on_main(gpointer data);

// Always queued, never run inline: a request made on the main thread from
// inside an engine callback (a failed load) must not start a load there, and
// one made after the loop has ended is never run.
void queue_navigation(std::string label, std::string url) {
  g_idle_add_full(G_PRIORITY_DEFAULT, navigate_on_main, new NavigateRequest{std::move(label), std::move(url)}, nullptr);
}

gboolean navigate_on_main(gpointer data) {
  std::unique_ptr<NavigateRequest> request(static_cast<NavigateRequest*>(data));
  if (!shell) return G_SOURCE_REMOVE;
  auto it = shell->windows.find(request->label);
  if (it != shell->windows.end()) webkit_web_view_load_uri(it->second.view, request->url.c_str());
  return G_SOURCE_REMOVE;
}

struct EvaluateRequest {
  std::string label;
  std::string script;
  std::optional<std::string> kept_for;  // the page the window keeps the script for
};

gboolean evaluate_on_main(gpointer data) {
  std::unique_ptr<EvaluateRequest> request(static_cast<EvaluateRequest*>(data));
  if (!shell) return G_SOURCE_REMOVE;
  auto it = shell->windows.find(request->label);
  if (it == shell->windows.end()) return G_SOURCE_REMOVE;
  if (request->kept_for) it->second.kept_script.keep(*request->kept_for, request->script);
  run_script(it->second.view, request->script);
  return G_SOURCE_REMOVE;
}

std::optional<WindowHandle> find_window(std::string_view label) {
  if (!open_window_labels().contains(label)) return std::nullopt;
  return WindowHandle([label = std::string(label)](std::string url) { queue_navigation(label, std::move(url)); },
                      [label = std::string(label)](std::string script) {
                        // Queued like navigations: never inline, never after the loop.
                        g_idle_add_full(G_PRIORITY_DEFAULT, evaluate_on_main,
                                        new EvaluateRequest{label, std::move(script), std::nullopt}, nullptr);
                      },
                      [label = std::string(label)](std::string page_url, std::string script) {
                        g_idle_add_full(G_PRIORITY_DEFAULT, evaluate_on_main,
                                        new EvaluateRequest{label, std::move(script), std::move(page_url)}, nullptr);
                      });
}

struct ContentFilterUnref {
  void operator()(WebKitUserContentFilter* f) const noexcept {
    if (f) webkit_user_content_filter_unref(f);
  }
};
using ContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, ContentFilterUnref>;

// Compiles a content rule list, waiting for the engine's compiler (a few tens
// of milliseconds) in a loop of its own.
Result<ContentFilterPtr> compile_content_rules(const std::string& rules, const std::string& store_dir) {
  struct Compiling {
    GMainLoop* loop = nullptr;
    WebKitUserContentFilter* filter = nullptr;
    GError* error = nullptr;
  } compiling;
  GObjectPtr<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(store_dir.c_str()));
  GBytesPtr source(g_bytes_new(rules.data(), rules.size()));
  compiling.loop = g_main_loop_new(nullptr, FALSE);
  webkit_user_content_filter_store_save(
      store.get(), "navigation-policy", source.get(), nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Compiling*>(data);
        c->filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &c->error);
        g_main_loop_quit(c->loop);
      },
      &compiling);
  g_main_loop_run(compiling.loop);
  g_main_loop_unref(compiling.loop);
  GErrorPtr error(compiling.error);
  ContentFilterPtr filter(compiling.filter);
  if (!filter)
    return fail(ErrorKind::platform, "the navigation policy's content rules did not compile: " +
                                         std::string(error ? error->message : "no reason given"));
  return filter;
}

std::vector<const char*> preferred_languages(std::vector<std::string>& storage) {
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    std::string tag = *name;
    if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
    for (auto& c : tag)
      if (c == '_') c = '-';
    storage.push_back(tag);
  }
  if (storage.empty()) storage.emplace_back("en-US");
  std::vector<const char*> out;
  out.reserve(storage.size() + 1);
  for (const auto& s : storage) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

gboolean run_setup(gpointer) {
  if (!shell) return G_SOURCE_REMOVE;
  Result<void> done;
  try {
    done = shell->options.setup ? shell->options.setup(shell->handle) : Result<void>{};
  } catch (...) {
    // No exception may cross into GTK.
    done = fail(ErrorKind::platform, "the setup step failed with an exception");
  }
  if (!done) {
    shell->setup_error = done.error();
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string_view local_origin() { return origin; }
std::string_view local_scheme() { return scheme; }
std::string_view local_host() { return host; }

void open_externally(std::string_view url) {
  // The address travels as data to the desktop's default handler; no command line is built.
  GError* raw = nullptr;
  std::string text(url);
  g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
}

namespace {

gboolean raise_on_main(gpointer data) {
  std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  if (!shell) return G_SOURCE_REMOVE;
  auto it = shell->windows.find(*label);
  if (it == shell->windows.end()) return G_SOURCE_REMOVE;
  // Restored if minimised, then shown above the others with the focus.
  gtk_window_deiconify(GTK_WINDOW(it->second.window));
  gtk_window_present(GTK_WINDOW(it->second.window));
  return G_SOURCE_REMOVE;
}

}  // namespace

void raise_window(std::string_view label) {
  g_idle_add_full(G_PRIORITY_DEFAULT, raise_on_main, new std::string(label), nullptr);
}

Result<void> create_window(const AppHandle&, WindowOptions options) {
  if (!shell) return fail(ErrorKind::platform, "the application is not running");
  if (shell->windows.contains(options.label))
    return fail(ErrorKind::invalid_argument, "a window labelled \"" + options.label + "\" already exists");

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The content rules must be in place before the first load: without them
  // the top frame would send requests the policy hands over.
  if (options.navigation.content_rules.empty())
    return fail(ErrorKind::invalid_argument, "the window has no content rules for its navigation policy");
  auto rules = compile_content_rules(options.navigation.content_rules, shell->cache_dir + "/content-rules");
  if (!rules) return std::unexpected(rules.error());
  webkit_user_content_manager_add_filter(content.get(), rules->get());
  WebKitUserScript* script =
      webkit_user_script_new(options.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (!view) return fail(ErrorKind::platform, "the web view could not be created");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    g_object_ref_sink(view);
    g_object_unref(view);
    return fail(ErrorKind::platform, "the window could not be created");
  }
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // X11 has no way to keep a window out of screen captures: content protection
  // is a no-op here (see README).
  // Above the page, hidden until a download has finished: the notice naming
  // the file, with a button that opens its folder.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* notice = gtk_info_bar_new_with_buttons("Show in folder", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice), GTK_MESSAGE_INFO);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice), TRUE);
  GtkWidget* notice_label = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(notice_label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))), notice_label);
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_widget_show(notice_label);
  gtk_box_pack_start(GTK_BOX(column), notice, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  auto [it, inserted] = shell->windows.emplace(
      options.label,
      Window{options.label, window, view, std::move(options.navigation), {}, {}, {}, notice, notice_label, {}, 0});
  it->second.site_drawing = webkit_settings_get_hardware_acceleration_policy(settings);
  g_signal_connect(notice, "response", G_CALLBACK(on_notice_response), &it->second);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), &it->second);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), &it->second);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &it->second);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &it->second);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), &it->second);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), &it->second);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &it->second);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &it->second);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &it->second);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), new std::string(options.label));
  open_window_labels().add(options.label);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));  // keys go to the page, as in a browser
  // The first page is drawn as it will be from its first frame on.
  if (it->second.navigation.decide) draw_for(&it->second, it->second.navigation.decide(options.url).action);
  webkit_web_view_load_uri(view, options.url.c_str());
  return {};
}

std::expected<void, RunError> run_application(ApplicationOptions options) {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "cannot open a display (is DISPLAY set?)"}});

  Shell state;
  state.options = std::move(options);
  state.handle = AppHandle(find_window);
  shell = &state;

  if (state.options.default_icon)
    if (auto icon = pixbuf_from(*state.options.default_icon)) gtk_window_set_default_icon(icon.get());

  // A persistent profile under the user's data and cache folders, keyed by the
  // application identifier, so local-origin storage survives restarts. What
  // the site keeps for use without a connection (service worker
  // registrations, Cache Storage, IndexedDB, local storage) is the reader's
  // data: the engine would put Cache Storage under the cache folder, which
  // cache cleaners empty, so it is named here. Only the HTTP cache (and
  // the compiled content rules) stay in the cache folder.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + state.options.identifier;
  state.cache_dir = std::string(g_get_user_cache_dir()) + "/" + state.options.identifier;
  const std::string cache_storage_dir = data_dir + "/CacheStorage";
  // Earlier versions left Cache Storage in the cache folder: moved over once,
  // so that the registrations beside it keep what they saved. A move that
  // fails (another file system) leaves it where it was.
  if (const std::string earlier = state.cache_dir + "/CacheStorage";
      !g_file_test(cache_storage_dir.c_str(), G_FILE_TEST_EXISTS) && g_file_test(earlier.c_str(), G_FILE_TEST_IS_DIR) &&
      g_mkdir_with_parents(data_dir.c_str(), 0700) == 0)
    (void)g_rename(earlier.c_str(), cache_storage_dir.c_str());
  GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                   state.cache_dir.c_str(), "dom-cache-directory", cache_storage_dir.c_str(), nullptr)));
  state.context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!state.context) {
    shell = nullptr;
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "the web context could not be created"}});
  }
  // Cookies are kept in memory unless the cookie manager is given storage:
  // without it the service's sign-in would not survive a restart.
  const std::string cookie_file = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(state.context.get()),
                                               cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  std::vector<std::string> language_storage;
  auto languages = preferred_languages(language_storage);
  webkit_web_context_set_preferred_languages(state.context.get(), languages.data());

  std::string scheme_text(scheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme_text.c_str(), serve_local, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_text.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_text.c_str());
  g_signal_connect(state.context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);

  if (!state.options.trusted_certificate_pem.empty()) {
    // Test builds only: trust the fake service's certificate for its one host.
    GError* raw = nullptr;
    GObjectPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_pem(state.options.trusted_certificate_pem.c_str(), -1, &raw));
    GErrorPtr error(raw);
    if (!certificate) {
      shell = nullptr;
      return std::unexpected(BuildFailed{Error{ErrorKind::malformed, "the trusted test certificate is not valid PEM"}});
    }
    for (const auto& trusted_host : state.options.trusted_certificate_hosts)
      webkit_web_context_allow_tls_certificate_for_host(state.context.get(), certificate.get(), trusted_host.c_str());
  }

  g_idle_add(run_setup, nullptr);
  gtk_main();
  // A window still open when the loop ends is gone for background work too.
  open_window_labels().clear();
  shell = nullptr;
  if (state.setup_error) return std::unexpected(SetupFailed{*state.setup_error});
  return {};
}

namespace {

struct ExitClose {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

gboolean close_windows_on_main(gpointer data) {
  auto& request = *static_cast<std::shared_ptr<ExitClose>*>(data);
  try {
    closing_for_exit = true;
    if (shell) {
      std::vector<GtkWidget*> windows;
      windows.reserve(shell->windows.size());
      for (auto& [label, window] : shell->windows) windows.push_back(window.window);
      for (GtkWidget* window : windows) gtk_widget_destroy(window);  // on_destroy forgets each
    }
  } catch (...) {
    // Nothing may cross into GLib; the caller's wait is bounded anyway.
  }
  {
    std::lock_guard lock(request->mutex);
    request->closed = true;
  }
  request->changed.notify_all();
  return G_SOURCE_REMOVE;
}

void free_exit_close(gpointer data) { delete static_cast<std::shared_ptr<ExitClose>*>(data); }

}  // namespace

void close_windows_before_exit(std::chrono::milliseconds limit) {
  // WebKitGTK gives no event for it, but its web and network processes write
  // the profile (storage, cookies) and end by themselves about 1.5 s after the
  // last view closed.
  constexpr std::chrono::milliseconds engine_wind_down{1500};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto request = std::make_shared<ExitClose>();
  // An idle source never runs on the calling thread, and not at all once the
  // loop has ended: the wait below is then cut off by `limit`.
  g_idle_add_full(G_PRIORITY_DEFAULT, close_windows_on_main, new std::shared_ptr<ExitClose>(request), free_exit_close);
  std::unique_lock lock(request->mutex);
  if (!request->changed.wait_until(lock, deadline, [&] { return request->closed; })) return;
  lock.unlock();
  std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + engine_wind_down));
}

}  // namespace tw::platform
