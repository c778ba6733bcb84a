#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tw::platform {
namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ready = false;
  SpawnAttr() { ready = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ready) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

std::string errno_text(int code) {
  switch (code) {
    case ENOENT:
      return "the installer file or its path was not found";
    case EACCES:
      return "access to the installer was denied (not executable?)";
    case ENOEXEC:
      return "the installer is not a program this system can run";
    case ENOMEM:
      return "out of memory";
    case EAGAIN:
      return "out of resources (process limit reached)";
    default:
      break;
  }
  return std::string("the system refused to start the installer: ") + std::strerror(code);
}

}  // namespace

Result<void> start_program(const ProgramStart& start) {
  if (start.program.empty()) return fail(ErrorKind::invalid_argument, "no program to start");

  // argv is built from the parameter list as it is: each entry one argument,
  // no shell in between, so nothing in an argument is ever interpreted.
  std::vector<char*> argv;
  argv.reserve(start.arguments.size() + 2);
  argv.push_back(const_cast<char*>(start.program.c_str()));
  for (const auto& argument : start.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnAttr attr;
  if (!attr.ready) return fail(ErrorKind::io, "could not prepare the installer start: out of memory");
  // The installer outlives this process: give it its own session, so that a
  // hang-up or an interrupt meant for us does not reach it, and a clean
  // signal state rather than whatever mask the calling thread runs with.
  sigset_t none;
  sigemptyset(&none);
  const auto flags = static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawnattr_setflags(&attr.attr, flags) != 0 || posix_spawnattr_setsigmask(&attr.attr, &none) != 0)
    return fail(ErrorKind::io, "could not prepare the installer start");

  pid_t pid = 0;
  int rc = posix_spawn(&pid, start.program.c_str(), nullptr, &attr.attr, argv.data(), environ);
  if (rc != 0) return fail(ErrorKind::io, errno_text(rc));
  return {};
}

}  // namespace tw::platform
