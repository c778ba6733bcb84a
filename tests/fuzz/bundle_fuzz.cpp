// Serving the compiled page bundle: any request path the web engine hands
// the local-origin handler.
#include "bundle/bundle.h"
#include "bundle/serve.h"
#include "fuzz_support.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the text is built on the first input and reused for the rest.
  static const std::string policy = "default-src 'self'; connect-src 'self' https://site.example";
  const std::string_view path = fuzz::text_of(data, size);
  const bundle::Bundle& pages = bundle::compiled_bundle();
  bundle::ServeOptions options;
  options.local_origin = "tidewise://tidewise.localhost";
  options.content_security_policy = policy;
  // A fixed number in place of a random one makes the response depend on the path alone, so a kept
  // crash input fails again when replayed.
  options.random = [] { return std::uint64_t{0x0123456789abcdef}; };
  (void)bundle::resolve(pages, path);
  const bundle::Response response = bundle::serve(pages, path, options);
  // A path that names no page must still be answered with one of these two; a 404 or a redirect
  // would abort the run.
  fuzz::check(response.status == 200 || response.status == 500, "every request gets 200 or 500");
  (void)bundle::content_type_for(path, response.body);
  return 0;
}
