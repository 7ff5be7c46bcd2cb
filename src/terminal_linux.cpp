/*
 * A nonzero isatty answer on standard output's descriptor means a terminal.
 */
#include "terminal.h"

#include <unistd.h>

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }
