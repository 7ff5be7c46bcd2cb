// Whether a person reads the program's standard output. One twin per platform.
#pragma once

// True when standard output is a terminal (not a file, a pipe or nothing at all).
bool stdoutIsTerminal();
