#include "update/updater.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "text/utf8_path.h"
#include "update/archive.h"
#include "update/installer.h"
#include "update/manifest.h"
#include "update/minisign_signature.h"
#include "update/partial_download.h"
#include "update/url.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

constexpr int temp_folder_attempts = 100;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

std::string percent_encode_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string_view> installer_kind_marker(config::InstallerKind kind) {
  if (kind == config::InstallerKind::none) return std::nullopt;
  return config::installer_kind_name(kind);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

net::HttpClientOptions client_options(const UpdaterOptions& options) {
  net::HttpClientOptions http = options.http;
  if (http.user_agent.empty()) http.user_agent = component_user_agent();
  return http;
}

Result<fs::path> create_temp_folder(const fs::path& root, std::string_view product, std::string_view version,
                                    const std::function<char()>& random_char) {
  for (int attempt = 0; attempt < temp_folder_attempts; ++attempt) {
    fs::path folder = root / text::path_from_utf8(temp_folder_name(product, version, random_char));
    std::error_code ec;
    // create_directory makes the folder or reports that the name is taken,
    // in one step; a taken name (whatever it is) means drawing a new one.
    if (fs::create_directory(folder, ec)) {
      // Only this user may put anything next to the installer.
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      return folder;
    }
    std::error_code status_ec;
    if (!fs::exists(fs::symlink_status(folder, status_ec)))
      return fail(ErrorKind::io, "cannot create the update folder in \"" + text::path_to_utf8(root) +
                                     "\": " + (ec ? ec.message() : std::string("unknown reason")));
  }
  return fail(ErrorKind::io, "no free name for the update folder in \"" + text::path_to_utf8(root) + "\"");
}

// The first bytes of the download (fewer when it is shorter), enough to recognise its kind.
Result<std::string> read_head(platform::PrivateFile& file, std::size_t count) {
  std::string head(count, '\0');
  auto got = file.read_at(0, head);
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  return head;
}

// The whole download in one buffer: only the legacy signature form needs it.
Result<std::string> read_whole(platform::PrivateFile& file, std::uint64_t size, const fs::path& shown) {
  std::string data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::io, "not enough memory to read \"" + text::path_to_utf8(shown) + "\"");
  }
  auto got = file.read_at(0, data);
  if (!got) return std::unexpected(got.error());
  if (*got != data.size()) return fail(ErrorKind::io, "cannot read \"" + text::path_to_utf8(shown) + "\"");
  return data;
}

// Removes the download folder when nothing is left in it.
void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

// Removes the update folder when storing or starting failed.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderGuard() {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }
  void keep() { folder_.clear(); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  fs::path folder_;
};

}  // namespace

std::string component_user_agent() { return std::string(component_name) + "/" + std::string(component_version); }

Result<void> check_settings(const config::UpdaterSettings& settings) {
  if (settings.dangerous_insecure_transport_protocol)
    return fail(ErrorKind::unsupported, "plugins.updater: insecure transport is not supported by this build");
  if (settings.dangerous_accept_invalid_certs || settings.dangerous_accept_invalid_hostnames)
    return fail(ErrorKind::unsupported,
                "plugins.updater: skipping certificate or host-name checks is not supported by this build");
  for (const auto& endpoint : settings.endpoints) {
    auto url = parse_absolute_url(endpoint);
    if (!url) return fail(ErrorKind::invalid_argument, "plugins.updater.endpoints: " + url.error().message);
    if (url->scheme != "https")
      return fail(ErrorKind::invalid_argument, "plugins.updater.endpoints: \"" + endpoint +
                                                   "\" does not use https, and insecure transport is not allowed");
  }
  return {};
}

Result<Updater> set_up_updater(UpdaterOptions options) {
  if (options.settings.endpoints.empty()) return fail(ErrorKind::invalid_argument, "the updater has no endpoint");
  if (auto ok = check_settings(options.settings); !ok) return std::unexpected(ok.error());
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  auto key = parse_public_key_setting(options.settings.pubkey);
  if (!key)
    return fail(key.error().kind, "plugins.updater.pubkey: the update public key is unusable: " + key.error().message);
  return Updater{std::move(options), *key};
}

std::string substitute_endpoint(std::string_view endpoint, const version::Version& current_version, std::string_view os,
                                std::string_view arch, std::string_view bundle_type) {
  std::string text(endpoint);
  const std::string version = percent_encode_version(current_version.to_string());
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", version}, {"target", os}, {"arch", arch}, {"bundle_type", bundle_type}};
  // An address parser writes the braces of a path percent-encoded.
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  return text;
}

Result<std::optional<PendingUpdate>> find_update(const Updater& updater) {
  const UpdaterOptions& o = updater.options;
  net::HttpClientOptions http = client_options(o);
  // A manifest is small: a larger answer is refused before it is kept or parsed.
  http.max_body_bytes = std::min(http.max_body_bytes, max_manifest_bytes);
  auto marker = installer_kind_marker(o.installer_kind);

  std::optional<Manifest> manifest;
  std::optional<Error> last_error;
  bool only_status_errors = true;
  for (const auto& endpoint : o.settings.endpoints) {
    std::string text =
        substitute_endpoint(endpoint, o.current_version, o.os_name, o.arch_name, marker.value_or("unknown"));
    auto url = parse_absolute_url(text);
    if (!url) return fail(ErrorKind::invalid_argument, "the update address cannot be formed: " + url.error().message);

    auto response =
        net::http_get(net::HttpRequest{url->text, {"Accept: application/json"}, o.check_timeout, std::nullopt}, http);
    if (!response) {
      last_error = response.error();
      only_status_errors = false;
      continue;
    }
    if (response->status == 204) return std::optional<PendingUpdate>{};
    if (!is_success(response->status)) {
      last_error =
          Error{ErrorKind::http_status, "the update endpoint answered status " + std::to_string(response->status)};
      continue;
    }
    auto parsed = parse_manifest(response->body);
    if (!parsed) return std::unexpected(parsed.error());
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) {
    if (only_status_errors || !last_error)
      return fail(ErrorKind::not_found, "no release found: " + (last_error ? last_error->message : "no endpoint"));
    return std::unexpected(*last_error);
  }

  if (!offers_update(manifest->version, o.current_version, o.settings.allow_downgrades))
    return std::optional<PendingUpdate>{};
  auto location = select_release(*manifest, platform_keys(o.os_name, o.arch_name, marker));
  if (!location) return std::unexpected(location.error());

  return std::optional<PendingUpdate>(PendingUpdate{
      o.current_version.to_string(),
      manifest->version.to_string(),
      manifest->pub_date,
      manifest->notes,
      std::move(location->url),
      std::move(location->signature),
  });
}

void exit_process_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

Result<void> apply_update(const Updater& updater, const PendingUpdate& update, const InstallHooks& hooks) {
  const UpdaterOptions& o = updater.options;
  if (!hooks.start_program || !hooks.exit_process)
    return fail(ErrorKind::invalid_argument, "apply_update needs start_program and exit_process");

  fs::path root = hooks.temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec);
    if (ec) return fail(ErrorKind::io, "no temporary directory: " + ec.message());
  }

  // 1-2. Download to a file of its own, continuing what an earlier attempt
  // left, with the digest computed on the way.
  DownloadOptions download;
  download.folder =
      hooks.download_folder.empty() ? root / text::path_from_utf8(o.product_name + "-download") : hooks.download_folder;
  download.http = client_options(o);
  download.stall_timeout = o.download_stall_timeout;
  download.on_progress = hooks.on_progress;
  download.sleep = hooks.sleep;
  auto downloaded = download_release({update.download_url, update.signature, update.version}, download);
  if (!downloaded) {
    remove_folder_if_empty(download.folder);
    return std::unexpected(downloaded.error());
  }
  // The folder stays held, and the download open, until the installer has
  // started or the run failed: what is verified is the open file, and it is
  // that file which becomes the installer.
  const std::shared_ptr<platform::PrivateFolder> held = downloaded->folder;
  platform::PrivateFile& data = *downloaded->data;
  // From here on, a failure leaves nothing behind: the file either did not
  // verify or was verified and then could not be used.
  struct DownloadGuard {
    platform::PrivateFolder* folder;
    fs::path path;
    ~DownloadGuard() {
      if (!folder) return;
      remove_partial_download(*folder);
      remove_if_empty(path);
    }
  } download_guard{held.get(), download.folder};

  // 3. Verify before anything is named, marked or started as an installer.
  const fs::path file = downloaded->file;
  const SignedFile signed_file{downloaded->digest,
                               [&data, &downloaded, &file] { return read_whole(data, downloaded->size, file); }};
  if (auto verified = verify_release(signed_file, updater.public_key, update.signature, update.version,
                                     o.settings.require_signed_version);
      !verified)
    return std::unexpected(verified.error());

  // 4. What was downloaded.
  auto head = read_head(data, 8);
  if (!head) return std::unexpected(head.error());
  auto kind = detect_file_kind(*head);
  if (!kind) return std::unexpected(kind.error());

  // 5. A fresh folder in the user's temporary directory, and the installer in it.
  auto folder = create_temp_folder(root, o.product_name, update.version,
                                   hooks.random_char ? hooks.random_char : std::function<char()>(random_alphanumeric));
  if (!folder) return std::unexpected(folder.error());
  FolderGuard guard(*folder);

  FoundInstaller installer;
  if (*kind == FileKind::zip) {
    const ArchiveReader reader{
        downloaded->size, [&data](std::uint64_t offset, std::span<char> into) { return data.read_at(offset, into); }};
    if (auto extracted = extract_zip_reader(reader, *folder); !extracted) return std::unexpected(extracted.error());
    auto found = find_installer(*folder);
    if (!found) return std::unexpected(found.error());
    installer = std::move(*found);
  } else {
    InstallerType type = *kind == FileKind::msi ? InstallerType::msi : InstallerType::executable;
    installer = {*folder / text::path_from_utf8(installer_file_name(o.product_name, update.version, type)), type};
    if (auto moved = held->move_out(data, partial_file_name, installer.path); !moved)
      return std::unexpected(moved.error());
  }
  // The download has become the installer (or was extracted): nothing of it
  // is kept, also because the process ends without unwinding on success.
  download_guard.folder = nullptr;
  remove_partial_download(*held);
  remove_if_empty(download.folder);

  // Systems that run programs by permission bit need it on the installer.
  std::error_code perm_ec;
  fs::permissions(installer.path, fs::perms::owner_exec, fs::perm_options::add, perm_ec);

  // 6. The web view's own clean-up.
  if (hooks.before_exit) hooks.before_exit();

  // 7-8. Start the installer.
  std::optional<std::string> system_root;
  if (hooks.get_environment) {
    system_root = hooks.get_environment("SYSTEMROOT");
  } else if (const char* value = std::getenv("SYSTEMROOT")) {
    system_root = value;
  }
  InstallerCommandInput input{installer.type,
                              text::path_to_utf8(installer.path),
                              o.settings.install_mode,
                              o.settings.installer_args,
                              o.program_arguments,
                              o.relaunch,
                              system_root};
  auto started = hooks.start_program(installer_command(input));
  if (!started) return fail(started.error().kind, "the installer could not be started: " + started.error().message);

  // 9. The installer runs on by itself and needs its folder.
  guard.keep();
  hooks.exit_process(0);
  return {};
}

}  // namespace tw::update
