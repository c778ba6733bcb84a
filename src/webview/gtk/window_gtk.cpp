// The WebKitGTK window: a GTK window whose web view fills it, its events
// translated for the window's load tracker and the navigation policy, and
// the window's keys.

#include <cmath>
#include <memory>
#include <string>

#include "webview/gtk/engine_gtk.h"
#include "webview/shortcuts.h"

namespace tw::webview {
namespace gtk {
namespace {

// WebKit reports a top-frame load stopped by a content rule with this code of
// its policy error domain (it has no name in the public enumeration).
constexpr int load_blocked_by_content_rule = 104;

gboolean on_stall(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->stall_timer = 0;
  try {
    window->load_tracker.stall_timer_fired();
  } catch (...) {
    // No exception may cross into GTK.
  }
  return G_SOURCE_REMOVE;
}

// The address the view shows now; empty for none.
std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The top frame's load names its address: decided by the tracker (a
// redirect hop shows the same way).
void address_known(Window* window, std::string_view uri) {
  window->awaiting_address = false;
  (void)window->load_tracker.heading_for(window->current_load, uri);
}

// A page asked for a new window: the program keeps one. The address loads in
// this window (queued, and decided again as it starts), or the policy hands
// it over or refuses it; no second view is made and nothing is requested.
void open_new_window_request(Window* window, const char* uri) {
  if (!window->navigation.new_window) return;
  if (auto here = window->navigation.new_window(uri ? uri : "")) window->navigate(*here);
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
      window->load_tracker.responded(window->current_load);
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

// WebKitGTK proposes navigations of every frame alike, with no way to tell
// the top frame's; `load-changed` is the top frame's alone, and at
// WEBKIT_LOAD_STARTED the view still reports the shown page's address for a
// navigation the page started. So a top-frame load's address is known when
// its main resource starts to load (the view names it its main resource), or
// at WEBKIT_LOAD_COMMITTED for one that loads no resource (a page restored
// from the page cache, "about:blank").
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->awaiting_address || resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  try {
    address_known(window, uri ? uri : "");
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// A redirect hop of the top-frame load under way shows as a change of the
// view's address before its response. A change of address at any other time
// is no navigation (a fragment, the history interface), and the view falling
// back to the shown page's address when a load stops is none either.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->awaiting_address || !window->load_tracker.awaiting_response(window->current_load)) return;
  const std::string uri = view_uri(view);
  if (uri.empty() || window->load_tracker.shown_url() == uri) return;
  try {
    (void)window->load_tracker.heading_for(window->current_load, uri);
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
  try {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        window->current_load = window->load_tracker.started(std::nullopt).id;
        window->awaiting_address = true;
        break;
      case WEBKIT_LOAD_COMMITTED: {
        // A load whose address never changed (a reload, a move to the same
        // address) names it here at the latest.
        const std::string uri = view_uri(view);
        if (window->awaiting_address) address_known(window, uri);
        window->load_tracker.committed(window->current_load, uri, status_of(view));
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        window->load_tracker.finished(window->current_load, view_uri(view));
        break;
      default:
        break;
    }
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// What a failed load is, in the tracker's terms. The engine reports a
// refused certificate (when no handler of load-failed-with-tls-errors took
// it) as a TLS error; any other failure before a response is a load no
// server answered.
LoadFailure load_failure_of(const GError* error) {
  if (!error) return LoadFailure::no_answer;
  if (error->domain == WEBKIT_POLICY_ERROR && error->code == load_blocked_by_content_rule) return LoadFailure::blocked;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return LoadFailure::cancelled;
  if (error->domain == G_TLS_ERROR) return LoadFailure::certificate;
  return LoadFailure::no_answer;
}

// True keeps the engine's error page off the window.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    const LoadFailure failure = load_failure_of(error);
    // A content rule reports the load's first address, even for a redirect
    // hop it stopped; the address of any other failure is the load's own.
    if (window->awaiting_address && failure != LoadFailure::blocked && failure != LoadFailure::cancelled)
      address_known(window, uri ? uri : "");
    const std::optional<std::string_view> named = uri ? std::optional<std::string_view>(uri) : std::nullopt;
    return window->load_tracker.failed(window->current_load, failure, named) ? TRUE : FALSE;
  } catch (...) {
    // No exception may cross into GTK.
  }
  return FALSE;
}

// The web-content process is gone (crashed, or killed by the system): nothing
// reloads by itself, and the view would stay blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    window->load_tracker.process_lost(ProcessLoss::page, view_uri(view));
  } catch (...) {
    // No exception may cross into GTK.
  }
}

// The window's keys, alike on every engine (webview/shortcuts.h).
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

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  try {
    const KeyPress key{key_of(event->keyval), (event->state & GDK_CONTROL_MASK) != 0,
                       (event->state & GDK_MOD1_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0};
    return carry_out(window_command(key), *static_cast<Window*>(data)) ? TRUE : FALSE;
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
    if (steps < 0) carry_out(WindowCommand::zoom_in, *window);
    if (steps > 0) carry_out(WindowCommand::zoom_out, *window);
  } catch (...) {
    // No exception may cross into GTK.
  }
  return TRUE;  // the page does not scroll meanwhile
}

void on_destroy(GtkWidget*, gpointer data) {
  const std::unique_ptr<std::string> label(static_cast<std::string*>(data));
  if (engine) engine->windows.erase(*label);  // destroys the Window
  window_closed(*label);
}

}  // namespace

Window::~Window() { disarm_stall_timer(); }

// Always queued, never run inline: a request made on the main thread from
// inside an engine callback (a failed load, a lost page process) must not
// start a load there, and one made after the loop has ended is never run.
void Window::navigate(const std::string& url) {
  post_to_main_context([name = label, url] {
    if (!engine) return;
    if (auto it = engine->windows.find(name); it != engine->windows.end())
      webkit_web_view_load_uri(it->second->view, url.c_str());
  });
}

void Window::raise() {
  // Restored if minimised, then shown above the others with the focus.
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void Window::destroy() { gtk_widget_destroy(window); }  // on_destroy forgets it

// Runs a script in the page's own world; no result is wanted, so no callback.
void Window::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::arm_stall_timer(std::chrono::milliseconds after) {
  disarm_stall_timer();
  stall_timer = g_timeout_add(static_cast<guint>(after.count()), on_stall, this);
}

void Window::disarm_stall_timer() {
  if (stall_timer != 0) g_source_remove(stall_timer);
  stall_timer = 0;
}

// The pages of the bundle are drawn without compositing, the site's as the
// engine chooses. A composited frame is costly where GL is drawn in software
// (a whole frame for each change of the offline page's once-a-second
// countdown, several percent of a core on a battery for hours), while drawing
// a small, mostly still page into its backing store costs next to nothing on
// any machine. The setting follows each top-frame load before it commits.
void Window::heading_for(const navigation::NavigationDecision& decision) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const WebKitHardwareAccelerationPolicy wanted = decision.action == navigation::NavigationAction::load_local
                                                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                      : site_drawing;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted)
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
}

void Window::reload() { webkit_web_view_reload(view); }

void Window::go_back() {
  if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
}

void Window::go_forward() {
  if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

double Window::zoom_factor() { return webkit_web_view_get_zoom_level(view); }

void Window::set_zoom_factor(double factor) { webkit_web_view_set_zoom_level(view, factor); }

Window* window_of_view(WebKitWebView* view) {
  if (!engine || !view) return nullptr;
  for (auto& [label, window] : engine->windows)
    if (window->view == view) return window.get();
  return nullptr;
}

}  // namespace gtk

Result<void> create_window(WindowOptions options) {
  using gtk::engine;
  if (!engine) return fail(ErrorKind::platform, "the application is not running");
  if (engine->windows.contains(options.label))
    return fail(ErrorKind::invalid_argument, "a window labelled \"" + options.label + "\" already exists");

  gtk::GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The content rules must be in place before the first load: without them
  // the top frame would send requests the policy hands over.
  if (options.navigation.content_rules.empty())
    return fail(ErrorKind::invalid_argument, "the window has no content rules for its navigation policy");
  auto rules = gtk::compile_content_rules(options.navigation.content_rules, engine->cache_dir + "/content-rules");
  if (!rules) return std::unexpected(rules.error());
  webkit_user_content_manager_add_filter(content.get(), rules->get());
  WebKitUserScript* script =
      webkit_user_script_new(options.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine->context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (!view) return fail(ErrorKind::platform, "the web view could not be created");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!top) {
    g_object_ref_sink(view);
    g_object_unref(view);
    return fail(ErrorKind::platform, "the window could not be created");
  }
  gtk_window_set_title(GTK_WINDOW(top), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
  // X11 has no way to keep a window out of screen captures: content protection
  // is a no-op here (see README).

  auto owned = std::make_unique<gtk::Window>(options.label, options.navigation);
  gtk::Window* window = owned.get();
  window->window = top;
  window->view = view;
  window->site_drawing = webkit_settings_get_hardware_acceleration_policy(settings);
  engine->windows.emplace(options.label, std::move(owned));

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk::add_download_notice(*window, column);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(top), column);

  g_signal_connect(top, "key-press-event", G_CALLBACK(gtk::on_key_press), window);
  g_signal_connect(view, "scroll-event", G_CALLBACK(gtk::on_scroll), window);
  g_signal_connect(view, "create", G_CALLBACK(gtk::on_create), window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(gtk::on_decide_policy), window);
  g_signal_connect(view, "notify::uri", G_CALLBACK(gtk::on_uri_changed), window);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(gtk::on_resource_load_started), window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(gtk::on_web_process_terminated), window);
  g_signal_connect(view, "load-failed", G_CALLBACK(gtk::on_load_failed), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(gtk::on_load_changed), window);
  g_signal_connect(top, "destroy", G_CALLBACK(gtk::on_destroy), new std::string(options.label));
  window_opened(options.label, *window);
  gtk_widget_show_all(top);
  gtk_widget_grab_focus(GTK_WIDGET(view));  // keys go to the page, as in a browser
  // The first page is drawn as it will be from its first frame on.
  if (window->navigation.decide) window->heading_for(window->navigation.decide(options.url));
  webkit_web_view_load_uri(view, options.url.c_str());
  return {};
}

}  // namespace tw::webview
