// Whether a person reads the program's standard output, and writing to it. One twin per platform.
#pragma once

#include <string>

namespace kivo {

// True when standard output is a terminal (not a file, a pipe or nothing at all).
bool stdoutIsTerminal();

// Writes UTF-8 text, colour escapes included, to standard output and flushes it: the bytes as
// they are to a file or a pipe; to a terminal, in the form it shows them right.
void writeOut(const std::string& text);

}  // namespace kivo
