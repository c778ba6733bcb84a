/*
 * Finds out from a file's PE headers whether it carries a certificate table, has osslsigncode
 * check the signature if so, and puts the outcome into one sentence. authenticode_report first
 * reads the table size from the data in memory and starts the external program only when that size
 * is not zero. The program's printed text is then searched line by line for named fields, which
 * fill the report. describe_authenticode words the report without checking anything again.
 */
#include "authenticode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::release {
namespace {

// Place in the MZ header of the four-byte offset at which "PE\0\0" stands.
constexpr std::size_t pe_offset_field = 0x3C;
constexpr std::size_t optional_header_offset = 24;  // after "PE\0\0" and the file header
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
// The data directories start 16 bytes later in PE32+ than in PE32, so the magic has to be read
// before they can be found.
constexpr std::size_t pe32_directories = 96;
constexpr std::size_t pe32_plus_directories = 112;
constexpr std::size_t certificate_directory = 4;  // index of the certificate table among the data directories
constexpr std::size_t directory_entry_size = 8;

// Reads at most four bytes, since the result has 32 bits. The bounds test subtracts rather than
// adds, so a huge `at` cannot wrap around. The loop starts at the last byte: 0B 02 gives 0x02,
// then 0x020B, which is pe32_plus_magic.
std::optional<std::uint32_t> little_endian(std::string_view data, std::size_t at, std::size_t size) {
  if (at > data.size() || data.size() - at < size) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// `status` is the exit status, or 128 plus the signal number when a signal ended the program.
struct Output {
  int status = -1;
  std::string text;
};

// Runs argv (looked up on PATH) with standard output and error in one pipe.
std::optional<Output> run(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  // With O_CLOEXEC the child loses both original pipe ends when the program starts; only the
  // duplicates made on descriptors 1 and 2 stay open there.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input keeps the child from waiting for someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp wants pointers to non-const char. They point into the strings of `argv`, which
  // must stay unchanged until the call returns; the list ends with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or the read loop below would never see the end of
  // the output.
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    return std::nullopt;
  }
  Output out;
  char buffer[4096];
  // Reads to the end before waiting for the child: in the other order, a child blocked on a full
  // pipe would never exit. An interrupted read is repeated; another read error ends the loop with
  // the text collected so far.
  for (;;) {
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n > 0) {
      out.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 is reported as 137, so it cannot pass for the success status 0.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// Strips '\r' too, for lines ending in "\r\n"; a text of blanks alone becomes empty.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The value after "<name>" and a colon on the first line, at or after `from`,
// that starts (blanks aside) with `name`.
std::optional<std::string> field(const std::string& text, std::string_view name, std::size_t from = 0) {
  std::size_t at = from;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(std::string_view(text).substr(at, end - at));
    if (line.starts_with(name)) {
      // Only blanks may stand between the name and the colon, so "Issuer" does not match a line
      // "Issuer name: x". Later colons stay in the value: "Timestamp time : 10:00:00" gives
      // "10:00:00".
      const auto colon = line.find(':', name.size());
      if (colon != std::string::npos &&
          trimmed(std::string_view(line).substr(name.size(), colon - name.size())).empty())
        return trimmed(std::string_view(line).substr(colon + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> pe_certificate_table_size(std::string_view data) {
  if (!data.starts_with("MZ")) return std::nullopt;
  auto pe = little_endian(data, pe_offset_field, 4);
  // The offset comes from the file itself, so it is compared with the file's size before it is
  // used in the subtraction and in substr.
  if (!pe || *pe > data.size() || data.size() - *pe < 4 || data.substr(*pe, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;
  const std::size_t optional = std::size_t{*pe} + optional_header_offset;
  auto magic = little_endian(data, optional, 2);
  if (!magic || (*magic != pe32_magic && *magic != pe32_plus_magic)) return std::nullopt;
  const std::size_t directories = optional + (*magic == pe32_plus_magic ? pe32_plus_directories : pe32_directories);
  // The last 4 skips the entry's address to reach its size. In PE32+ the size is 112 + 4 * 8 + 4 =
  // 148 bytes into the optional header, in PE32 132. A file that ends before that counts as no PE
  // file.
  auto size = little_endian(data, directories + certificate_directory * directory_entry_size + 4, 4);
  if (!size) return std::nullopt;
  return *size;
}

// Each early return leaves the report in the state reached so far; the initial state is
// not_windows_file. `data` decides only whether there is a table, while osslsigncode reads `file`
// itself, so both must be the same contents.
AuthenticodeReport authenticode_report(const std::filesystem::path& file, std::string_view data,
                                       const std::optional<std::filesystem::path>& ca_file) {
  AuthenticodeReport report;
  auto table = pe_certificate_table_size(data);
  if (!table) return report;
  if (*table == 0) {
    report.state = AuthenticodeReport::State::unsigned_file;
    return report;
  }
  std::vector<std::string> argv = {"osslsigncode", "verify", "-in", file.string()};
  // One CA file serves both chains, that of the signer and that of the time stamp.
  if (ca_file) argv.insert(argv.end(), {"-CAfile", ca_file->string(), "-TSA-CAfile", ca_file->string()});
  auto out = run(argv);
  if (!out) {
    report.state = AuthenticodeReport::State::unreadable;
    report.problem = "osslsigncode could not be started (apt-get install osslsigncode)";
    return report;
  }
  report.state = AuthenticodeReport::State::signed_file;
  // osslsigncode names the signer only once the file's digest matched the signed one.
  if (const auto signer_section = out->text.find("Signer's certificate:"); signer_section != std::string::npos) {
    // Starting at the section's heading skips "Subject" and "Issuer" lines printed earlier.
    // Without the heading both stay empty, which describe_authenticode takes as its sign to leave
    // out the names.
    report.signer = field(out->text, "Subject", signer_section).value_or("");
    report.issuer = field(out->text, "Issuer", signer_section).value_or("");
  }
  report.digest = field(out->text, "Message digest algorithm").value_or("unknown");
  report.time_stamp = field(out->text, "Timestamp time");
  // Needs both a zero exit status and the printed "ok"; either one alone does not count as
  // verified.
  report.verified = out->status == 0 && field(out->text, "Signature verification") == "ok";
  if (!report.verified) {
    // osslsigncode's reason: its first line that reports a failure.
    for (std::string_view name : {"Signature verification", "Timestamp Server Signature verification"})
      if (auto result = field(out->text, name); result && *result != "ok") {
        report.problem = std::string(name) + ": " + *result;
        break;
      }
    // A digest mismatch replaces the reason found above, because it says more. The exit status is
    // the last resort, so an unverified report always has a reason.
    if (out->text.find("MISMATCH") != std::string::npos)
      report.problem = "the file's digest is not the signed one: it was changed after signing";
    if (report.problem.empty()) report.problem = "osslsigncode verify ended with status " + std::to_string(out->status);
  }
  return report;
}

std::string describe_authenticode(const AuthenticodeReport& report, std::string_view ca_source) {
  switch (report.state) {
    case AuthenticodeReport::State::not_windows_file:
      return "Authenticode: not a Windows program file";
    case AuthenticodeReport::State::unsigned_file:
      return "Authenticode: none (the Windows file carries no signature)";
    case AuthenticodeReport::State::unreadable:
      return "Authenticode: the file is signed, but the signature could not be read: " + report.problem;
    case AuthenticodeReport::State::signed_file:
      break;
  }
  // Without a signer's name only the digest algorithm and the reason can be told.
  if (report.signer.empty())
    return "Authenticode: signed (digest " + report.digest + "), but warning: the signature does NOT verify (" +
           report.problem + ")";
  std::string text = "Authenticode: signed by \"" + report.signer + "\" (issuer \"" + report.issuer + "\"), digest " +
                     report.digest +
                     (report.time_stamp ? ", time-stamped " + *report.time_stamp : ", not time-stamped") + "; ";
  if (report.verified) return text + "the signature verifies against " + std::string(ca_source);
  return text + "warning: it does NOT verify against " + std::string(ca_source) + " (" + report.problem + ")";
}

}  // namespace tw::release
