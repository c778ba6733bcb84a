// The update component: set up from the updater settings, it asks the update
// endpoints for a newer release (find_update) and downloads, verifies and
// starts its installer (apply_update).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/built_in_config.h"
#include "config/updater_settings.h"
#include "error.h"
#include "net/http.h"
#include "platform/process.h"
#include "update/minisign_key.h"
#include "update/progress.h"
#include "version/version.h"

namespace tw::update {

// The update component's own product token, sent as User-Agent: "name/version".
inline constexpr std::string_view component_name = "tide-wise-updater";
inline constexpr std::string_view component_version = "1.0.0";
[[nodiscard]] std::string component_user_agent();

inline constexpr std::chrono::milliseconds default_check_timeout{20'000};
// The download has no time limit, but one that stops moving for this long is
// given up, so that the updating page cannot stay up for ever.
inline constexpr std::chrono::seconds default_download_stall_timeout{60};

struct UpdaterOptions {
  config::UpdaterSettings settings;
  version::Version current_version;
  std::string product_name;
  config::InstallerKind installer_kind = config::InstallerKind::none;  // the build's marker
  std::string os_name = "windows";
  std::string arch_name = "x86_64";
  std::vector<std::string> program_arguments;  // the running program's, without its own path
  bool relaunch = true;                        // ask the installer to start the new version
  std::chrono::milliseconds check_timeout = default_check_timeout;
  std::optional<std::chrono::seconds> download_stall_timeout = default_download_stall_timeout;
  // User-Agent (component_user_agent() when empty), trusted test certificate,
  // body limit.
  net::HttpClientOptions http;
};

// The checker made from the options, once per run: its settings checked and
// its public key parsed before any request is made.
struct Updater {
  UpdaterOptions options;
  PublicKey public_key;  // options.settings.pubkey, parsed
};

// What the component checks when it is registered at start-up: every
// endpoint is an absolute https address. The program's settings allow no
// insecure transport and no certificate or host-name exceptions; settings
// that ask for them are refused rather than obeyed.
[[nodiscard]] Result<void> check_settings(const config::UpdaterSettings& settings);

// Makes the checker. Fails when no endpoint is configured, check_settings
// fails or the public key is unusable; nothing is asked of the network.
[[nodiscard]] Result<Updater> set_up_updater(UpdaterOptions options);

// Replaces the endpoint placeholders, the percent-encoded forms first:
// {{current_version}} (with control characters and "+" percent-encoded),
// {{target}} (os), {{arch}}, {{bundle_type}} (installer kind or "unknown").
[[nodiscard]] std::string substitute_endpoint(std::string_view endpoint, const version::Version& current_version,
                                              std::string_view os, std::string_view arch, std::string_view bundle_type);

// A newer release offered by the manifest.
struct PendingUpdate {
  std::string current_version;
  std::string version;  // normalised: no leading "v"
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
};

// Asks the endpoints in order (GET, Accept "application/json", the
// component's User-Agent, the check time-out for the whole request). 204
// means no update. Any other 2xx is read as the manifest, and its version
// decides: an update only when strictly greater (see offers_update). A
// status outside 200-299, a transport failure or a time-out moves on to the
// next endpoint; when none gave a manifest, the last error is returned, or a
// "no release found" error when all only answered with error statuses.
[[nodiscard]] Result<std::optional<PendingUpdate>> find_update(const Updater& updater);

// What apply_update reaches outside the process through. start_program and
// exit_process must be set; the rest have working defaults.
struct InstallHooks {
  std::function<void()> before_exit;  // the web view's clean-up; run just before the installer starts
  std::function<Result<void>(const platform::ProgramStart&)> start_program;  // platform::start_program
  std::function<void(int status)> exit_process;                              // normally exit_process_now
  std::filesystem::path temp_root;                                           // empty: the user's temporary directory
  std::function<std::optional<std::string>(const char*)> get_environment;    // empty: std::getenv
  // Where the download is kept until it verifies, and continued after a cut
  // (the user's cache folder for the product); empty: a folder named
  // "<product>-download" in the temporary directory.
  std::filesystem::path download_folder;
  std::function<void(const DownloadProgress&)> on_progress;  // optional
  std::function<void(std::chrono::milliseconds)> sleep;      // the waits before a resume; empty: sleep_for
  std::function<char()> random_char;                         // empty: random_alphanumeric
};

// Flushes the C streams and ends the process with `status` at once, without
// running static destructors while other threads (the window's event loop)
// are still using what they would destroy.
[[noreturn]] void exit_process_now(int status);

// Downloads the release (Accept "application/octet-stream", no time limit)
// into the download folder with download_release (continuing a partial file
// of the same release, hashing on the way), verifies its signature and
// signed version, recognises its kind, moves it into a new temporary folder
// under the installer's name (or extracts the archive there and picks its
// installer), runs before_exit, starts the installer and calls
// exit_process(0). Nothing is given an installer's name, made executable or
// started before the signature verified. After a failed verification or any
// later failure the downloaded file and the temporary folder are removed; a
// download that was cut stays for the next run.
// Returns only with an error, or when exit_process returned (tests).
[[nodiscard]] Result<void> apply_update(const Updater& updater, const PendingUpdate& update, const InstallHooks& hooks);

}  // namespace tw::update
