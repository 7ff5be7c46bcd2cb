#include "desktop/hooks.h"

#include <atomic>
#include <cstdio>

namespace kivo {

namespace {

// Tests install the desktop while servers of earlier cases may still be reading it.
std::atomic<const desktopHooks*> gHooks{nullptr};

}  // namespace

void setDesktop(const desktopHooks* hooks) { gHooks.store(hooks); }

const desktopHooks* desktop() { return gHooks.load(); }

void alert(const std::string& title, const std::string& text) {
  // said on the terminal too: a start from a shell or a script sees why it ended
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  const desktopHooks* d = desktop();
  if (d && d->warn) d->warn(title, text);
}

}  // namespace kivo
