// Serving a page from the bundle (Brotli decompression plus the policy
// rewrite with fresh nonces), beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "build_settings.h"
#include "bundle/serve.h"
#include "config/built_in_config.h"

namespace {

using namespace tw::bundle;

// Puts two loops side by side for one bundle path. serve_page repeats the whole serve() call in
// every iteration, while copy_page decompresses once up front and times only a memcpy of the
// result, so the pair shows what serving costs above moving the bytes. The policy string is built
// on the first call and then shared.
const std::string& policy() {
  static const std::string p = tw::config::content_security_policy_for(tw::build::site_origin);
  return p;
}

void serve_page(benchmark::State& state, std::string_view path) {
  ServeOptions options;
  options.local_origin = "tidewise://tidewise.localhost";
  options.content_security_policy = policy();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Response r = serve(compiled_bundle(), path, options);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // The size comes from the last response, so the total assumes that serving one path gives a body
  // of the same length in every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["plain_bytes"] = static_cast<double>(bytes);
}

void copy_page(benchmark::State& state, std::string_view path) {
  const Entry* entry = resolve(compiled_bundle(), path);
  std::string plain = decompress(*entry).value();
  std::string copy(plain.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), plain.data(), plain.size());
    // Together with ClobberMemory this makes the copied bytes count as read; otherwise the
    // compiler could drop a memcpy whose result is unused.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

BENCHMARK_CAPTURE(serve_page, boot_page, "/index.html");
BENCHMARK_CAPTURE(copy_page, boot_page_memcpy, "/index.html");
BENCHMARK_CAPTURE(serve_page, offline_page, "/offline/index.html");
BENCHMARK_CAPTURE(copy_page, offline_page_memcpy, "/offline/index.html");
BENCHMARK_CAPTURE(serve_page, offline_stylesheet, "/offline/style.css");
BENCHMARK_CAPTURE(copy_page, offline_stylesheet_memcpy, "/offline/style.css");

}  // namespace
