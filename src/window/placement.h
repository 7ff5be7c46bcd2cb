// Where the Windows window opens: its size in device pixels for the monitor's DPI, inside the
// part of that monitor the taskbar leaves free. Pure logic, tested on every system.
#pragma once

namespace kivo {

struct pxRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// The wanted outer size at 96 DPI (the system's "100 %"), scaled to dpi (0 counts as 96), cut
// down to the work area where it does not fit, and centred in it: the title bar is never above
// the work area nor below the taskbar.
pxRect placeWindow(const pxRect& work, unsigned dpi, int wantWidth, int wantHeight);

// What the web view does after one of its processes failed, by the failure's kind as the
// runtime reports it (0 the browser process ended, 1 a page's renderer ended, 2 it hangs, others
// for helper processes that the runtime restarts itself).
enum class viewRecovery { recreate, reload, none };
viewRecovery recoveryFor(int failedKind);

}  // namespace kivo
