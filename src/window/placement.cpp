#include "window/placement.h"

#include <algorithm>

namespace kivo {

namespace {

int scaled(int v, unsigned dpi) { return static_cast<int>((static_cast<long long>(v) * dpi + 48) / 96); }

}  // namespace

pxRect placeWindow(const pxRect& work, unsigned dpi, int wantWidth, int wantHeight) {
  if (dpi == 0) dpi = 96;
  int w = std::max(0, std::min(scaled(wantWidth, dpi), work.width()));
  int h = std::max(0, std::min(scaled(wantHeight, dpi), work.height()));
  pxRect r;
  r.left = work.left + (work.width() - w) / 2;
  r.top = work.top + (work.height() - h) / 2;
  r.right = r.left + w;
  r.bottom = r.top + h;
  return r;
}

viewRecovery recoveryFor(int failedKind) {
  switch (failedKind) {
    case 0:
      // the view is dead with its browser process: only a new environment brings a page back
      return viewRecovery::recreate;
    case 1:
    case 2:
      // an unresponsive page is left to the user's patience nowhere else: load it again
      return viewRecovery::reload;
    default:
      return viewRecovery::none;
  }
}

}  // namespace kivo
