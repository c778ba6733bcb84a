#include "password.h"
#include "platform/posix/file_descriptor.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tw::release {
namespace {

using platform::posix::FileDescriptor;

// Reads up to the first line feed (or the end) into secret memory, one byte at
// a time so that nothing past the line is consumed from a shared input.
Result<SecretBytes> read_line(int fd, std::string_view what) {
  // One byte more than allowed, to tell a line that is too long.
  auto line = SecretBytes::allocate(max_password_bytes + 1);
  if (!line) return std::unexpected(line.error());
  std::size_t length = 0;
  while (true) {
    unsigned char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(ErrorKind::io, "cannot read the password from " + std::string(what) + ": " + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    if (length == max_password_bytes)
      return fail(ErrorKind::invalid_argument, "the password in " + std::string(what) + " is longer than " +
                                                   std::to_string(max_password_bytes) + " bytes");
    line->data()[length++] = c;
  }
  // A line written on Windows ends in a carriage return that is not part of the password.
  if (length > 0 && line->data()[length - 1] == '\r') --length;
  line->shrink(length);
  return line;
}

// The terminal settings to restore when a signal ends the program while echo is off.
struct termios saved_terminal;
volatile std::sig_atomic_t echo_is_off = 0;

extern "C" void restore_terminal_and_die(int signal_number) {
  if (echo_is_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Turns echo off for its lifetime.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The line feed the user types is still shown, so the next message starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    previous_int_ = std::signal(SIGINT, restore_terminal_and_die);
    previous_term_ = std::signal(SIGTERM, restore_terminal_and_die);
    previous_hup_ = std::signal(SIGHUP, restore_terminal_and_die);
    echo_is_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echo_is_off = 0;
    active_ = echo_is_off != 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    if (previous_int_ != SIG_ERR) std::signal(SIGINT, previous_int_);
    if (previous_term_ != SIG_ERR) std::signal(SIGTERM, previous_term_);
    if (previous_hup_ != SIG_ERR) std::signal(SIGHUP, previous_hup_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  bool active_ = false;
  void (*previous_int_)(int) = SIG_ERR;
  void (*previous_term_)(int) = SIG_ERR;
  void (*previous_hup_)(int) = SIG_ERR;
};

}  // namespace

Result<SecretBytes> read_password_file(const std::string& path) {
  if (path == "-") return read_line(STDIN_FILENO, "standard input");
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(ErrorKind::io, "cannot open the password file \"" + path + "\": " + std::strerror(errno));
  return read_line(fd.get(), "\"" + path + "\"");
}

Result<SecretBytes> prompt_password(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO))
    return fail(ErrorKind::invalid_argument,
                "a password is needed and standard input is not a terminal; give --password-file FILE (or - for "
                "standard input)");
  EchoOff echo_off;
  if (!echo_off.active()) return fail(ErrorKind::io, "cannot turn off the terminal's echo to ask for the password");
  (void)!::write(STDERR_FILENO, prompt.data(), prompt.size());
  return read_line(STDIN_FILENO, "the terminal");
}

}  // namespace tw::release
