#include "platform/foreground.h"

#include <windows.h>

namespace kivo {

void allowRunningInstanceForward() {
  // the running instance's process, found by its window; no window (no web view there): nothing
  HWND h = FindWindowW(kWindowClassName, nullptr);
  DWORD pid = 0;
  if (h && GetWindowThreadProcessId(h, &pid) && pid) AllowSetForegroundWindow(pid);
}

}  // namespace kivo
