// WebKitGTK + GTK 3 back end of the desktop web-view shell.
//
// Every GTK and WebKit call happens on the main thread. Other threads reach
// the window only through WindowHandle::navigate and ::evaluate_script, which
// post to the main context.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/shell.h"

namespace tw::platform {
namespace {

using gtk::GBytesPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr std::string_view scheme = "tidewise";
constexpr std::string_view host = "tidewise.localhost";
constexpr std::string_view origin = "tidewise://tidewise.localhost";

struct FailedLoad {
  std::string uri;
  bool error_page_committed = false;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHooks navigation;
  std::optional<FailedLoad> failed_load;  // a failed top-frame load waiting for its error page
};

// Main-thread state of the running application.
struct Shell {
  ApplicationOptions options;
  GObjectPtr<WebKitWebContext> context;
  std::map<std::string, Window, std::less<>> windows;
  std::optional<Error> setup_error;
  AppHandle handle;
};
Shell* shell = nullptr;

// Labels of open windows, readable from any thread.
std::mutex labels_mutex;
std::set<std::string, std::less<>> open_labels;

void serve_local(WebKitURISchemeRequest* request, gpointer) {
  if (!shell || !shell->options.bundle) return;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Keep everything after the authority: the path with its query and fragment.
  auto authority = uri.find("://");
  auto path_start = authority == std::string_view::npos ? std::string_view::npos : uri.find('/', authority + 3);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : uri.substr(path_start);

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

// WebKitGTK proposes navigations of every frame alike and tells the frame only
// with the response: the policy runs in stages (navigation/frames.h).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<Window*>(data);
  const NavigationHooks& hooks = window->navigation;
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && hooks.proposed) {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (hooks.proposed(uri ? uri : "") == navigation::ProposedNavigation::refuse)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && hooks.top_frame) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
      if (hooks.top_frame(uri ? uri : "")) {
        // Let the engine decide as usual (it downloads what it cannot show).
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } catch (...) {
    // No exception may cross into GTK; a decision that failed refuses.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // new-window requests keep the engine's default behaviour
}

// A failed top-frame load is noted once the engine's error page has finished
// loading: the engine puts that page up after the failure, and a navigation
// asked for before it (the probe's, to the offline page) would be cancelled
// by it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->failed_load) return;
  FailedLoad& failed = *window->failed_load;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED && failed.uri != (uri ? uri : "")) {
    failed.error_page_committed = true;  // another load took over: no error page to wait for
    event = WEBKIT_LOAD_FINISHED;
  }
  if (event == WEBKIT_LOAD_COMMITTED) failed.error_page_committed = true;
  if (event != WEBKIT_LOAD_FINISHED || !failed.error_page_committed) return;
  std::string failed_uri = std::move(failed.uri);
  window->failed_load.reset();
  try {
    if (window->navigation.top_frame_failed_note) window->navigation.top_frame_failed_note(failed_uri);
  } catch (...) {
    // No exception may cross into GTK.
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Only a top-frame load that failed before its response has not met the policy yet.
  if (event != WEBKIT_LOAD_STARTED) return FALSE;
  // A load the policy cancelled stays cancelled: no error page.
  if (error && (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)))
    return TRUE;
  try {
    if (window->navigation.top_frame_failed && window->navigation.top_frame_failed(uri ? uri : "")) return TRUE;
  } catch (...) {
    return FALSE;
  }
  // The engine shows its error page; the notes follow once it is up.
  window->failed_load = FailedLoad{uri ? uri : "", false};
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  {
    std::lock_guard lock(labels_mutex);
    open_labels.erase(*label);
  }
  if (shell) shell->windows.erase(*label);
  delete label;
  if (shell && shell->windows.empty()) gtk_main_quit();
}

GObjectPtr<GdkPixbuf> pixbuf_from(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                         image.height, image.width * 4));
}

struct NavigateRequest {
  std::string label;
  std::string url;
};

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
};

gboolean evaluate_on_main(gpointer data) {
  std::unique_ptr<EvaluateRequest> request(static_cast<EvaluateRequest*>(data));
  if (!shell) return G_SOURCE_REMOVE;
  auto it = shell->windows.find(request->label);
  // In the page's own world; no result is wanted, so no callback.
  if (it != shell->windows.end())
    webkit_web_view_evaluate_javascript(it->second.view, request->script.c_str(),
                                        static_cast<gssize>(request->script.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  return G_SOURCE_REMOVE;
}

std::optional<WindowHandle> find_window(std::string_view label) {
  {
    std::lock_guard lock(labels_mutex);
    if (!open_labels.contains(label)) return std::nullopt;
  }
  return WindowHandle(
      [label = std::string(label)](std::string url) {
        g_main_context_invoke(nullptr, navigate_on_main, new NavigateRequest{label, std::move(url)});
      },
      [label = std::string(label)](std::string script) {
        g_main_context_invoke(nullptr, evaluate_on_main, new EvaluateRequest{label, std::move(script)});
      });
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
  for (const auto& s : storage) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

gboolean run_setup(gpointer) {
  if (!shell) return G_SOURCE_REMOVE;
  Result<void> done = shell->options.setup ? shell->options.setup(shell->handle) : Result<void>{};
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

Result<void> create_window(const AppHandle&, WindowOptions options) {
  if (!shell) return fail(ErrorKind::platform, "the application is not running");
  if (shell->windows.contains(options.label))
    return fail(ErrorKind::invalid_argument, "a window labelled \"" + options.label + "\" already exists");

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(
      options.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (!view) return fail(ErrorKind::platform, "the web view could not be created");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, options.user_agent.c_str());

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
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto [it, inserted] = shell->windows.emplace(options.label, Window{options.label, window, view, std::move(options.navigation), std::nullopt});
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &it->second);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &it->second);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &it->second);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), new std::string(options.label));
  {
    std::lock_guard lock(labels_mutex);
    open_labels.insert(options.label);
  }
  gtk_widget_show_all(window);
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
  // application identifier, so local-origin storage survives restarts.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + state.options.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + state.options.identifier;
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  state.context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!state.context) {
    shell = nullptr;
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "the web context could not be created"}});
  }
  std::vector<std::string> language_storage;
  auto languages = preferred_languages(language_storage);
  webkit_web_context_set_preferred_languages(state.context.get(), languages.data());

  std::string scheme_text(scheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme_text.c_str(), serve_local, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_text.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_text.c_str());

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
  shell = nullptr;
  if (state.setup_error) return std::unexpected(SetupFailed{*state.setup_error});
  return {};
}

}  // namespace tw::platform
