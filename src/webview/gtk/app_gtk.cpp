// The WebKitGTK application: GTK's main loop for the application loop, the
// web context with its persistent profile, and the local scheme answered
// from the page bundle.

#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/gtk/icon_gtk.h"
#include "webview/gtk/engine_gtk.h"

namespace tw::webview {
namespace gtk {

Engine* engine = nullptr;

namespace {

// Runs a piece of work posted to the main context (a heap
// std::function<void()>, deleted once run); no exception leaves it.
gboolean run_posted(gpointer data) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  try {
    (*work)();
  } catch (...) {
    // No exception may cross into GLib.
  }
  return G_SOURCE_REMOVE;
}

void answer_local(WebKitURISchemeRequest* request) {
  // The path with its query and fragment; an address that does not parse gets
  // the bundle's answer for no page.
  auto url = navigation::parse_url(webkit_uri_scheme_request_get_uri(request));
  const std::string path = url ? navigation::request_path(*url) : "/";

  bundle::Response answer = bundle::serve(*engine->options.bundle, path, engine->options.serve);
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
    if (engine && engine->options.bundle) {
      answer_local(request);
      return;
    }
  } catch (...) {
    // No exception may cross into GTK; the request fails below.
  }
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the local page could not be served"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// GTK's main loop as the application loop drives it.
EngineLoop gtk_loop() {
  EngineLoop loop;
  // An idle source never runs on the calling thread, and not at all once the
  // loop has ended.
  loop.post = [](std::function<void()> work) {
    post_to_main_context(std::move(work));
    return true;
  };
  loop.quit = [] { gtk_main_quit(); };
  loop.run = [] { gtk_main(); };
  // WebKitGTK gives no event for it, but its web and network processes write
  // the profile (storage, cookies) and end by themselves about 1.5 s after the
  // last view closed.
  loop.wind_down = [](std::function<void()> done) {
    constexpr guint engine_wind_down_ms = 1500;
    g_timeout_add_full(G_PRIORITY_DEFAULT, engine_wind_down_ms, run_posted, new std::function<void()>(std::move(done)),
                       nullptr);
  };
  return loop;
}

}  // namespace

void post_to_main_context(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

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

}  // namespace gtk

std::string_view local_origin() { return gtk::origin; }
std::string_view local_scheme() { return gtk::scheme; }
std::string_view local_host() { return gtk::host; }

std::expected<void, RunError> run_application(ApplicationOptions options) {
  using gtk::GErrorPtr;
  using gtk::GObjectPtr;
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "cannot open a display (is DISPLAY set?)"}});

  gtk::Engine state;
  state.options = std::move(options);

  if (state.options.default_icon) platform::gtk::set_default_window_icon(*state.options.default_icon);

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
  if (!state.context)
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "the web context could not be created"}});
  // Cookies are kept in memory unless the cookie manager is given storage:
  // without it the service's sign-in would not survive a restart.
  const std::string cookie_file = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(state.context.get()),
                                               cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  const std::vector<std::string> languages = platform::preferred_languages();
  std::vector<const char*> language_names;
  for (const auto& tag : languages) language_names.push_back(tag.c_str());
  language_names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(state.context.get(), language_names.data());

  std::string scheme_text(gtk::scheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme_text.c_str(), gtk::serve_local, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_text.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_text.c_str());
  g_signal_connect(state.context.get(), "download-started", G_CALLBACK(gtk::on_download_started), nullptr);

  if (!state.options.trusted_certificate_pem.empty()) {
    // Test builds only: trust the fake service's certificate for its one host.
    GError* raw = nullptr;
    GObjectPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_pem(state.options.trusted_certificate_pem.c_str(), -1, &raw));
    GErrorPtr error(raw);
    if (!certificate)
      return std::unexpected(BuildFailed{Error{ErrorKind::malformed, "the trusted test certificate is not valid PEM"}});
    for (const auto& trusted_host : state.options.trusted_certificate_hosts)
      webkit_web_context_allow_tls_certificate_for_host(state.context.get(), certificate.get(), trusted_host.c_str());
  }

  gtk::engine = &state;
  const SetupStep setup = std::move(state.options.setup);
  auto ran = run_loop(gtk::gtk_loop(), setup);
  gtk::engine = nullptr;
  if (!ran) return std::unexpected(SetupFailed{ran.error()});
  return {};
}

}  // namespace tw::webview
