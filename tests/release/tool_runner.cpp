/*
 * Runs a program as a child process for a test and returns what it printed and how it ended. One
 * way spawns it with its standard streams on files that are read once it has ended; the other
 * forks it onto a pseudo-terminal and answers it while it runs. Both reap the child before
 * returning and report its status in the same form.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "test_support.h"

extern char** environ;

namespace tw::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pointers borrow from `argv`, which must outlive the result and stay unchanged. The null at
// the end is required by the exec functions.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, const fs::path& dir, const std::optional<std::string>& input) {
  // Files rather than pipes: nothing can block however much either stream holds.
  fs::path io = make_work_dir("tool-io");
  fs::path in = input ? io / "in" : fs::path("/dev/null");
  if (input) write_file(in, *input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Added last because the actions run in order: the stream files are opened before the child
  // changes folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  auto args = c_args(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  ToolRun run;
  run.status = wait_for(pid);
  run.out = read_file(io / "out");
  run.err = read_file(io / "err");
  fs::remove_all(io);
  return run;
}

TerminalRun run_on_terminal(const std::vector<std::string>& argv, const fs::path& dir,
                            const std::function<std::string(const std::string&)>& converse) {
  // Built before the fork, so the child has nothing to allocate before `execvp`.
  auto args = c_args(argv);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) die("forkpty failed");
  if (pid == 0) {
    // Exit statuses 126 and 127 stand for a failed start, as in a shell. `_exit` keeps the child
    // from running the parent's exit handlers.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  while (true) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO: the program ended and closed the terminal's other side.
    if (n <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    std::string typed = converse(run.screen);
    if (!typed.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
      die("cannot type on the terminal");
  }
  close(master);
  run.status = wait_for(pid);
  return run;
}

}  // namespace tw::test
