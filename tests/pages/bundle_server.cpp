// Serves the compiled page bundle over HTTP on a loopback port, through the
// same serving code the client uses, so that a real browser can load the
// local pages in page tests. Prints the port on standard output.
//
//   bundle_server [PORT]     (0 or nothing: any free port)

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_settings.h"
#include "bundle/serve.h"
#include "config/built_in_config.h"

namespace {

struct Server {
  std::string origin;
  std::string policy;
};

void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* server = static_cast<Server*>(data);
  GUri* uri = soup_server_message_get_uri(message);
  std::string request = path ? path : "/";
  if (const char* query = g_uri_get_query(uri)) request += std::string("?") + query;

  tw::bundle::ServeOptions options;
  options.local_origin = server->origin;
  options.content_security_policy = server->policy;
  tw::bundle::Response answer = tw::bundle::serve(tw::bundle::compiled_bundle(), request, options);

  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
  soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY, answer.body.data(),
                                   answer.body.size());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 0;
  SoupServer* soup = soup_server_new("server-header", "tw-bundle-server", nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(soup, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "bundle_server: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(soup);
  auto* uri = static_cast<GUri*>(uris->data);
  Server server{"http://127.0.0.1:" + std::to_string(g_uri_get_port(uri)),
                tw::config::content_security_policy_for(tw::build::site_origin)};
  std::printf("%d\n", g_uri_get_port(uri));
  std::fflush(stdout);
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  soup_server_add_handler(soup, nullptr, handle, &server, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
