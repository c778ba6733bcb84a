// Helpers of the updater's and launch sequence's tests: scratch folders,
// running peer tools (minisign, zip, openssl) without a shell, and the HTTPS
// test server on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::test {

// A new, empty folder of its own under the build tree's test folder.
[[nodiscard]] std::filesystem::path make_work_dir(std::string_view name);

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);
// Every file and folder below `folder`, as paths relative to it.
[[nodiscard]] std::vector<std::string> list_tree(const std::filesystem::path& folder);

// Runs a program (looked up on PATH) with these arguments, waits for it and
// returns its exit status; its standard output and error go to `output`.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Makes a named pipe, and reads everything written to it by the first writer
// (blocks until a writer opened it and closed it again).
void make_fifo(const std::filesystem::path& path);
[[nodiscard]] std::string read_fifo(const std::filesystem::path& path);

// A shell script that writes its arguments and the session it runs in to `fifo`.
[[nodiscard]] std::string argument_recorder_script(const std::filesystem::path& fifo);
struct RecordedRun {
  std::vector<std::string> arguments;
  long session = 0;
  long pid = 0;
};
[[nodiscard]] RecordedRun parse_recorded_run(std::string_view text);

[[nodiscard]] std::string base64(std::string_view bytes);

// A minisign key pair made by the minisign tool, without a password.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string setting;  // Base64 of the public-key file, as the settings carry it
};
[[nodiscard]] MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// Signs `file` with the minisign tool (prehashed "ED", or legacy "Ed") and
// returns the signature file's text. An empty comment keeps minisign's default.
[[nodiscard]] std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                        std::string_view trusted_comment, bool legacy);

// A self-signed certificate for 127.0.0.1 only, made by openssl.
struct TestCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string pem;
};
[[nodiscard]] TestCertificate make_certificate(const std::filesystem::path& dir);

// tests/support/https_server.mjs, started for one test and stopped with it.
// `plain`: unencrypted HTTP on the same routes, instead of TLS.
class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& dir, bool plain = false);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }
  [[nodiscard]] const std::string& certificate_pem() const { return certificate_.pem; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return dir_; }

  // Sets the answer for a path (see https_server.mjs for the route fields).
  void route(const std::string& path, nlohmann::json answer);
  // Serves these bytes with status 200.
  void serve_file(const std::string& path, std::string_view bytes);
  // The requests received so far: method, target and lower-case headers.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
  TestCertificate certificate_;
  nlohmann::json routes_ = nlohmann::json::object();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int files_ = 0;
  bool plain_ = false;
};

// A free TCP port on 127.0.0.1 at the time of asking.
[[nodiscard]] int free_port();

// A real HTTP proxy (Debian's tinyproxy) on 127.0.0.1, started for one test
// and stopped with it. It opens CONNECT tunnels to any port and forwards
// plain HTTP; with credentials it asks for them (Basic).
class TinyProxy {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };
  explicit TinyProxy(const std::filesystem::path& dir, std::optional<Credentials> credentials = std::nullopt);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the proxy logged so far (its requests and tunnels among it).
  [[nodiscard]] std::string log() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tw::test
