/*
 * Reports whether standard output is a terminal, and writes text to it, flushed at once.
 */
#include "platform/terminal.h"

#include <unistd.h>

#include <cstdio>

namespace kivo {

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kivo
