// How long the navigation callback takes while a connectivity probe is stuck
// waiting for the network: the policy must never wait for it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "build_settings.h"
#include "connectivity/probe.h"
#include "connectivity/state.h"
#include "navigation/policy.h"

namespace {

using namespace tw;

// A connect that does not return until released, like a probe waiting on a
// silent network.
struct StuckNetwork {
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by mutex. It only goes from false to true, so a connect that arrives after let_go
  // returns without waiting.
  bool release = false;
  Result<void> connect() {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping and after each wake-up, so neither a spurious
    // wake-up nor an early let_go leaves the caller in the wrong state.
    released.wait(lock, [this] { return release; });
    return fail(ErrorKind::network, "released");
  }
  void let_go() {
    {
      // Setting the flag under the mutex keeps the change from falling between a waiter's test and
      // its sleep. The scope ends before the notify, so a woken thread does not run straight into
      // a held lock.
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
  }
};

void navigation_while_probe_waits(benchmark::State& state) {
  static StuckNetwork network;  // outlives the detached probe thread
  static connectivity::ConnectivityState connectivity_state;
  connectivity::ProbeContext context;
  context.state = &connectivity_state;
  context.settings = {std::string(build::site_host), build::site_port,
                      "tidewise://tidewise.localhost/offline/index.html"};
  context.seams.now = [] { return std::chrono::system_clock::now(); };
  context.seams.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<platform::SocketAddress>> {
    return std::vector<platform::SocketAddress>{{platform::AddressFamily::ipv4, std::vector<std::uint8_t>(16)}};
  };
  context.seams.connect = [](const platform::SocketAddress&, std::chrono::milliseconds) { return network.connect(); };
  context.seams.start_thread = [](std::function<void()> body) {
    return connectivity::start_detached_thread(std::move(body));
  };

  const auto policy = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
  const webview::AppHandle app;
  navigation::NavigationEffects effects;
  effects.note_local_navigation = [&] { connectivity::note_local_navigation(connectivity_state); };
  effects.note_remote_navigation = [&](const navigation::Url& url) {
    connectivity::note_remote_navigation(url, app, context);
  };
  const std::string site = "https://" + std::string(build::site_host) + "/app/topics/t07";

  // Two navigations within the site: the second starts a probe, which hangs.
  (void)navigation::apply_navigation(navigation::decide_navigation(site, policy), effects);
  (void)navigation::apply_navigation(navigation::decide_navigation(site, policy), effects);
  if (!connectivity_state.probe_in_flight) state.SkipWithError("no probe was started");
  for (auto _ : state)
    benchmark::DoNotOptimize(navigation::apply_navigation(navigation::decide_navigation(site, policy), effects));
  network.let_go();
}
BENCHMARK(navigation_while_probe_waits);

// The navigation that starts the probe thread.
void navigation_starting_a_probe(benchmark::State& state) {
  connectivity::ConnectivityState connectivity_state;
  connectivity::ProbeContext context;
  context.state = &connectivity_state;
  context.settings = {std::string(build::site_host), build::site_port,
                      "tidewise://tidewise.localhost/offline/index.html"};
  context.seams.now = [] { return std::chrono::system_clock::now(); };
  context.seams.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<platform::SocketAddress>> {
    return fail(ErrorKind::network, "offline");
  };
  context.seams.connect = [](const platform::SocketAddress&, std::chrono::milliseconds) -> Result<void> { return {}; };
  context.seams.start_thread = [](std::function<void()> body) {
    return connectivity::start_detached_thread(std::move(body));
  };
  const auto policy = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
  const webview::AppHandle app;
  navigation::NavigationEffects effects;
  effects.note_remote_navigation = [&](const navigation::Url& url) {
    connectivity::note_remote_navigation(url, app, context);
  };
  const std::string site = "https://" + std::string(build::site_host) + "/app/";
  for (auto _ : state) {
    state.PauseTiming();
    while (connectivity_state.probe_in_flight) std::this_thread::yield();  // the previous probe has ended
    state.ResumeTiming();
    benchmark::DoNotOptimize(navigation::apply_navigation(navigation::decide_navigation(site, policy), effects));
  }
  while (connectivity_state.probe_in_flight) std::this_thread::yield();
}
BENCHMARK(navigation_starting_a_probe)->Iterations(2000);

}  // namespace
