#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kivo {

// Starts argv[0] (searched in PATH) with its input from /dev/null, its output on outFd and its
// errors on errFd (either -1: /dev/null), in a session of its own when newSession, so that it
// outlives us and never reads our terminal. Its process id; -1 with the error number in *error
// when it could not be started. The caller reaps it.
pid_t startProcess(const std::vector<std::string>& argv, int outFd, int errFd, bool newSession, int* error);

}  // namespace kivo
