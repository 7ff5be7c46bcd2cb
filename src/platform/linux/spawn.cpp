/*
 * Starts a child with posix_spawnp. File actions, applied in the child before its program runs,
 * put its input on /dev/null and its output and errors on the given descriptors, or on /dev/null
 * when one is -1.
 */
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <spawn.h>

// the C library's, outside our namespace
extern char** environ;

namespace kivo {

namespace {

void streamTo(posix_spawn_file_actions_t* fa, int stream, int fd) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(fa, fd, stream);
  } else {
    // A negative fd means the stream's output is thrown away on /dev/null.
    posix_spawn_file_actions_addopen(fa, stream, "/dev/null", O_WRONLY, 0);
  }
}

}  // namespace

pid_t startProcess(const std::vector<std::string>& argv, int outFd, int errFd, bool newSession, int* error) {
  std::vector<char*> args;
  // The pointers stay valid while argv lives. const_cast is needed only because posix_spawnp takes
  // char*.
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  streamTo(&fa, 1, outFd);
  streamTo(&fa, 2, errFd);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (newSession) posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno, so rc is what goes to
  // *error.
  int rc = posix_spawnp(&pid, args[0], &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    *error = rc;
    return -1;
  }
  return pid;
}

}  // namespace kivo
