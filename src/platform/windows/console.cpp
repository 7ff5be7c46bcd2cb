#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace kivo {

namespace {

// Started from a terminal without redirection, a window program may still hold the parent's
// handle values, which mean nothing in a process without a console: GetFileType tells.
bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void reopen(DWORD which, FILE* stream) {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);  // writeOut writes UTF-16 through this handle
  FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stream);
}

}  // namespace

// A double-click starts the program with no parent console: AttachConsole fails and the
// streams stay where they lead (nowhere), which is what a window program wants. From cmd or
// PowerShell the prompt comes back at once (the shell does not wait for a window program), so
// what the program prints lands after it, as with every window program that writes to its
// terminal.
void useParentConsole() {
  consolePlan plan = planConsole(usable(STD_OUTPUT_HANDLE), usable(STD_ERROR_HANDLE));
  if (!plan.attach || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (plan.reopenOut) reopen(STD_OUTPUT_HANDLE, stdout);
  if (plan.reopenErr) reopen(STD_ERROR_HANDLE, stderr);
}

}  // namespace kivo
