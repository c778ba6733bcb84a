// Peak memory of the update check against hostile update endpoints, measured
// in one process: a real manifest, 60 MB and 1 MB of nested objects, an
// answer without end. The client's own memory is what the process holds before
// the checks; each check's cost is the growth of the peak resident size (the
// peak is reset before each check).
//
//   manifest_memory_tool        prints one line per case
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "update/updater.h"

using namespace tw;

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  test::HttpsServer server(test::make_work_dir("manifest-memory"));
  update::UpdaterOptions o;
  o.settings.pubkey = "unused";
  o.current_version = version::parse_version("1.0.2").value();
  o.product_name = "Tide-Wise";
  o.http.trusted_ca_pem = server.certificate_pem();
  o.check_timeout = std::chrono::seconds(60);

  {
    std::string nested;
    nested.reserve(60'000'000);
    while (nested.size() < 60'000'000) nested += R"({"a":)";
    server.serve_file("/nested.json", nested);
    nested.resize(1'000'000);  // under the size bound: refused by its depth
    server.serve_file("/nested-1mb.json", nested);
  }  // freed before anything is measured
  server.route("/real.json", {{"body", R"({"version":"1.0.3","url":"https://a.example/x.exe","signature":"c2ln"})"}});
  server.route("/endless.json", {{"mode", "endless"}});
  const std::pair<const char*, const char*> cases[] = {
      {"real manifest", "/real.json"},
      {"60 MB of nested objects", "/nested.json"},
      {"1 MB of nested objects", "/nested-1mb.json"},
      {"answer without end", "/endless.json"},
  };
  for (const auto& [name, path] : cases) {
    o.settings.endpoints = {server.origin() + path};
    const update::Updater updater{o, {}};  // the check needs no key
    reset_peak();
    const long before = status_kib("VmRSS");
    auto result = update::find_update(updater);
    const long peak = status_kib("VmHWM");
    std::cout << name << ": " << (result ? std::string("accepted") : "refused (" + result.error().message + ")")
              << "; resident before " << before / 1024 << " MiB, peak during the check +"
              << static_cast<double>(peak - before) / 1024.0 << " MiB\n";
  }
  return 0;
}
