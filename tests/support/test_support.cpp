/*
 * Gives tests their surroundings: scratch folders, files, child processes, minisign keys and
 * signatures, a certificate, and a local web server and proxy. External programs go through one
 * spawn helper and are reaped by one wait helper. The two server classes start their process in
 * the constructor, return only once it is ready, and stop and reap it in the destructor. Failures
 * during setup are thrown as exceptions, so a test does not go on with half of its surroundings.
 */
#include "test_support.h"
#include "release_format.h"
#include "text/base64.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tw::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// A negative `in_fd` means /dev/null, and a negative `out_fd` leaves the child with this process's
// own output and error. The descriptors made by dup2 stay open across exec, while originals marked
// close-on-exec vanish, so the child keeps just its standard streams. The caller must reap the
// returned pid.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

// A normal exit gives its own status; death by a signal gives 128 plus its number, so SIGTERM (15)
// reads as 143. An interrupted wait is retried, and -1 means that the wait itself failed.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

fs::path make_work_dir(std::string_view name) {
  fs::path root = TW_TEST_WORK_ROOT;
  fs::create_directories(root);
  // `mkdtemp` replaces the six X's in place, so it needs a writable string, and the same buffer
  // then holds the result. The random ending lets tests share a name without sharing a folder.
  std::string pattern = (root / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) die("mkdtemp failed under " + root.string());
  return pattern;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("cannot write " + path.string());
}

std::vector<std::string> list_tree(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(entry.path().lexically_relative(folder).string());
  // Directory iteration has no fixed order; sorting makes the list comparable with an expected
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  pid_t pid = spawn(argv, -1, fds[1]);
  // The parent's copy of the write end must go before reading starts. While it is open, the read
  // would never see the end of the output.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads to the end before waiting: a child that fills the pipe would block, and waiting for it
  // first would never finish. An interrupted read is retried.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  if (output) *output = std::move(text);
  return wait_for(pid);
}

void make_fifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0600) != 0) die("mkfifo failed: " + path.string());
}

std::string read_fifo(const fs::path& path) {
  // Opening a fifo for reading blocks until a writer opens it, so this call is also the wait for
  // the recording script.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// An argument `a b` is recorded as `3:a b`. The last line holds the session id, field 6 of the
// process's stat entry, and the shell's pid. One redirection covers the whole group, so the fifo
// is opened once and the reader sees a single end. The path stands in single quotes and so must
// not contain one.
std::string argument_recorder_script(const fs::path& fifo) {
  // Each argument as "length:text" so that any byte, a line feed included, survives.
  return "#!/bin/sh\n"
         "{ for a in \"$@\"; do printf '%s:%s\\n' \"${#a}\" \"$a\"; done\n"
         "  printf 'sid=%s pid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$$\"; } > '" +
         fifo.string() + "'\n";
}

RecordedRun parse_recorded_run(std::string_view text) {
  RecordedRun run;
  // Argument records start with a digit, so an argument whose text is "sid=" cannot be taken for
  // the closing line.
  while (!text.empty() && !text.starts_with("sid=")) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) die("bad recording");
    std::size_t length = std::stoul(std::string(text.substr(0, colon)));
    run.arguments.emplace_back(text.substr(colon + 1, length));
    // Skips the digits, the colon, the text and its line feed. For `3:a:b` the colon is at 1, the
    // argument is the 3 characters from 2, and 1 + 1 + 3 + 1 = 6 are removed. The `min` keeps a
    // recording that lacks its last line feed within bounds.
    text.remove_prefix(std::min(text.size(), colon + 1 + length + 1));
  }
  if (std::sscanf(std::string(text).c_str(), "sid=%ld pid=%ld", &run.session, &run.pid) != 2) die("bad recording");
  return run;
}

std::string base64(std::string_view bytes) { return text::encode_base64(bytes); }

MinisignKey make_minisign_key(const fs::path& dir, std::string_view name) {
  MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key"), {}};
  std::string output;
  // `-W` makes a key without a password, so nothing prompts, and `-f` overwrites files already
  // there.
  if (run({TW_MINISIGN, "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()}, &output) !=
      0)
    die("minisign -G failed: " + output);
  // The setting is the whole public key file in Base64, comment line included, not just the key
  // line.
  key.setting = base64(read_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, std::string_view trusted_comment, bool legacy) {
  // Numbers the signature files, so that signing the same file again does not overwrite the
  // earlier signature. It is atomic because the counter is shared by the whole process.
  static std::atomic<int> counter{0};
  fs::path signature = file.string() + "." + std::to_string(counter++) + ".minisig";
  std::vector<std::string> argv = {TW_MINISIGN, "-S",          "-s", key.secret_file.string(),
                                   "-m",        file.string(), "-x", signature.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.emplace_back(trusted_comment);
  }
  std::string output;
  if (run(argv, &output) != 0) die("minisign -S failed: " + output);
  return read_file(signature);
}

TestCertificate make_certificate(const fs::path& dir) {
  TestCertificate c{dir / "cert.pem", dir / "key.pem", {}};
  std::string output;
  if (run({TW_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           c.key_file.string(), "-out", c.cert_file.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1"},
          &output) != 0)
    die("openssl req failed: " + output);
  c.pem = read_file(c.cert_file);
  return c;
}

HttpsServer::HttpsServer(const fs::path& dir, bool plain)
    : dir_(dir), certificate_(make_certificate(dir)), plain_(plain) {
  write_file(dir_ / "routes.json", "{}");
  int in[2], out[2];
  // Close-on-exec matters for `in[1]`: if the server inherited the write end of its own input, it
  // would never see that input close.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  std::vector<std::string> argv = {TW_NODE, TW_SUPPORT_DIR "/https_server.mjs", dir_.string(),
                                   certificate_.cert_file.string(), certificate_.key_file.string()};
  if (plain) argv.emplace_back("plain");
  pid_ = spawn(argv, in[0], out[1]);
  close(in[0]);
  // With this copy closed, a server that dies early ends the read loop below instead of leaving it
  // waiting.
  close(out[1]);
  stdin_fd_ = in[1];
  // The server prints its port once it listens; reading it is the wait.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // `atoi` gives 0 for text that is not a number. Error output shares this pipe, so its first line
  // ends up in the exception.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) die("the test server did not start: " + line);
}

HttpsServer::~HttpsServer() {
  // Must come before the wait, which would otherwise never return.
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server ends when its input closes
  if (pid_ > 0) wait_for(pid_);
}

void HttpsServer::route(const std::string& path, nlohmann::json answer) {
  routes_[path] = std::move(answer);
  // Written whole and renamed, so that the server never reads half a table.
  write_file(dir_ / "routes.json.new", routes_.dump());
  fs::rename(dir_ / "routes.json.new", dir_ / "routes.json");
}

void HttpsServer::serve_file(const std::string& path, std::string_view bytes) {
  std::string name = "body-" + std::to_string(files_++);
  // The body is written before the route that names it, so the server is not pointed at a file
  // that does not exist yet.
  write_file(dir_ / name, bytes);
  route(path, {{"body_file", name}});
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::vector<nlohmann::json> out;
  // Before a request has been recorded the file may be missing; the loop then reads nothing and
  // the list is empty.
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port field stays 0, which lets the system choose a free one; `getsockname` then reports
  // it. The socket is closed before returning so that the caller can bind the port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    die("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TinyProxy::TinyProxy(const fs::path& dir, std::optional<Credentials> credentials) : dir_(dir), port_(free_port()) {
  std::string config = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                       "LogFile \"" +
                       (dir_ / "tinyproxy.log").string() + "\"\nPidFile \"" + (dir_ / "tinyproxy.pid").string() +
                       "\"\nDisableViaHeader Yes\n";
  if (credentials) config += "BasicAuth " + credentials->user + " " + credentials->password + "\n";
  write_file(dir_ / "tinyproxy.conf", config);
  // `-d` keeps tinyproxy in the foreground, so `pid_` is the proxy itself and can be signalled and
  // reaped.
  pid_ = spawn({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, -1, -1);
  // Ready once it accepts a connection; a proxy that never does fails the test.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (up) return;
    // 100 attempts with 50 ms between them give the proxy about five seconds.
    usleep(50'000);
  }
  // A constructor that throws gets no destructor call, so the process has to be stopped and reaped
  // here.
  kill(pid_, SIGTERM);
  wait_for(pid_);
  die("tinyproxy did not start: " + log());
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_for(pid_);
  }
}

std::string TinyProxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tw::test
