// Applies one release as the client does (streamed download over HTTPS,
// verification, storing, the installer start recorded instead of run), for
// whole-run figures (update_apply_timing.sh): the time from the last byte
// received to the installer start, and, under /usr/bin/time, the peak memory.
//
//   update_apply_tool URL SIGNATURE_FILE PUBLIC_KEY_FILE CA_FILE WORK_DIR VERSION
//   update_apply_tool --idle       the same process doing nothing (its memory is the baseline)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "release_format.h"
#include "text/base64.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::update;
  namespace text = tw::text;
  namespace version = tw::version;
  if (argc == 2 && std::string(argv[1]) == "--idle") {
    // What the client has loaded before an update: the libraries, initialised.
    if (sodium_init() < 0) return 2;
    std::puts("idle");
    return 0;
  }
  if (argc != 7) {
    std::fputs("usage: update_apply_tool URL SIGNATURE_FILE PUBLIC_KEY_FILE CA_FILE WORK_DIR VERSION | --idle\n",
               stderr);
    return 2;
  }
  UpdaterOptions options;
  options.settings.endpoints = {"https://127.0.0.1/unused"};
  options.settings.pubkey = text::encode_base64(read_all(argv[3]));
  options.current_version = version::parse_version("1.0.2").value();
  options.product_name = "Tide-Wise";
  options.http.trusted_ca_pem = read_all(argv[4]);
  auto updater = set_up_updater(options);
  if (!updater) {
    std::fprintf(stderr, "set-up: %s\n", updater.error().message.c_str());
    return 2;
  }
  const PendingUpdate pending{"1.0.2", argv[6], {}, {}, argv[1], text::encode_base64(read_all(argv[2]))};

  const fs::path work = argv[5];
  Clock::time_point last_byte{}, started{};
  InstallHooks hooks;
  hooks.temp_root = work / "temp";
  hooks.download_folder = work / "cache" / "update";
  fs::create_directories(hooks.temp_root);
  hooks.on_progress = [&last_byte](const DownloadProgress& p) {
    if (p.total && p.received == *p.total && last_byte == Clock::time_point{}) last_byte = Clock::now();
  };
  hooks.start_program = [&started](const tw::platform::ProgramStart&) -> tw::Result<void> {
    started = Clock::now();
    return {};
  };
  hooks.exit_process = [](int) {};
  auto applied = apply_update(*updater, pending, hooks);
  if (!applied) {
    std::fprintf(stderr, "refused: %s\n", applied.error().message.c_str());
    return 1;
  }
  std::printf("last byte -> installer started: %.1f ms\n",
              std::chrono::duration<double, std::milli>(started - last_byte).count());
  return 0;
}
