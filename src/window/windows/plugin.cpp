/*
 * Fills a desktopHooks table with this platform's window, clipboard, dialog, warning and
 * arrival-notification functions, and exports C entry points that install that table and report
 * kVersion.
 */
#include "desktop/hooks.h"

#include "api/clip.h"
#include "base/globals.h"
#include "api/pick.h"
#include "desktop/ui.h"
#include "window/notify.h"
#include "platform/wintext.h"

#include <windows.h>

namespace kivo {

namespace {

bool warn(const std::string& title, const std::string& text) {
  std::wstring t = wide(title), m = wide(text);
  MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONWARNING);
  // Always true: the box offers only OK, so there is no answer to pass on.
  return true;
}

const desktopHooks kHooks{runWindow, systemClipSequence, systemClipRead, systemClipWrite, nativeDialog, warn,
                          notifyArrival};

}  // namespace

extern "C" void installDesktop() { setDesktop(&kHooks); }
extern "C" const char* desktopVersion() { return kVersion; }

}  // namespace kivo
