/*
 * Gives the Windows desktop its hook table (window, system clipboard, native dialogs and a warning
 * box), installed through setDesktop, with desktopVersion reporting the build's version.
 */
#include "desktop.h"

#include "clip.h"
#include "core.h"
#include "pick.h"
#include "ui.h"
#include "wintext.h"

#include <windows.h>

namespace {

bool warn(const std::string& title, const std::string& text) {
  std::wstring t = wide(title), m = wide(text);
  MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONWARNING);
  // MessageBoxW blocks until the user dismisses the box, so true comes back only after that.
  return true;
}

const desktopHooks kHooks{runWindow, systemClipSequence, systemClipRead, systemClipWrite, nativeDialog, warn};

}  // namespace

extern "C" void installDesktop() { setDesktop(&kHooks); }
extern "C" const char* desktopVersion() { return kVersion; }
