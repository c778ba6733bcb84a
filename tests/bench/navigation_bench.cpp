// Cost of one navigation decision, parsing included, over a mix of the
// addresses a session sees: local pages, site pages, hand-offs and refusals.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "navigation/policy.h"

namespace {

using tw::navigation::NavigationEffects;
using tw::navigation::NavigationPolicy;

// Times allow_navigation against one fixed policy in two ways. The first benchmark walks a list of
// varied addresses and reports decisions per second; the second stretches the query of one allowed
// address and reports bytes per second, which shows how the cost grows with length. Policy and
// addresses are built before the timed loops.
NavigationPolicy bench_policy() {
  return {.local = {.scheme = "tidewise", .host = "tidewise.localhost"},
          .allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "api.payments.example"}};
}

const std::vector<std::string>& address_mix() {
  static const std::vector<std::string> mix = {
      "tidewise://tidewise.localhost/index.html",
      "tidewise://tidewise.localhost/offline/index.html",
      "https://tidewise.example/app/",
      "https://tidewise.example/app/exams/ETO/module-4?question=17#answer",
      "https://www.tidewise.example/app/start",
      "https://checkout.payments.example/pay/cs_live_a1b2c3d4e5f6g7h8i9j0",
      "https://tidewise-backend.example/rest/v1/progress?select=*",
      "about:blank",
      "data:text/html,<p>hello</p>",
      "https://docs.example.org/eto/regulations.pdf",
      "http://tidewise.example/app/",
      "mailto:support@tidewise.example",
      "https://tidewise.example@evil.example/",
      "javascript:void(0)",
      "file:///etc/passwd",
      "https:tidewise.example",
  };
  return mix;
}

void BM_AllowNavigationMix(benchmark::State& state) {
  const auto policy = bench_policy();
  std::size_t notes = 0;
  const NavigationEffects effects{
      .note_local_navigation = [&notes] { ++notes; },
      .note_remote_navigation = [&notes](const tw::navigation::Url&) { ++notes; },
      .open_externally = [&notes](std::string_view) { ++notes; },
  };
  const auto& mix = address_mix();
  for (auto _ : state) {
    for (const auto& url : mix)
      benchmark::DoNotOptimize(apply_navigation(decide_navigation(std::string_view(url), policy), effects));
  }
  benchmark::DoNotOptimize(notes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.size()));
}
BENCHMARK(BM_AllowNavigationMix);

void BM_AllowNavigationLongAddress(benchmark::State& state) {
  const auto policy = bench_policy();
  const NavigationEffects effects;
  const std::string url = "https://tidewise.example/app/?" + std::string(static_cast<std::size_t>(state.range(0)), 'q');
  for (auto _ : state)
    benchmark::DoNotOptimize(apply_navigation(decide_navigation(std::string_view(url), policy), effects));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(url.size()));
}
BENCHMARK(BM_AllowNavigationLongAddress)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
