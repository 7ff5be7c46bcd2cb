#include "terminal.h"

#include <windows.h>

bool stdoutIsTerminal() {
  // a console answers for its mode; a file or a pipe does not
  DWORD mode = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode);
}
