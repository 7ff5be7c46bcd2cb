#include "desktop/hooks.h"

#include "platform/utf8.h"

#include <atomic>
#include <cstdio>

namespace kivo {

namespace {

// Tests install the desktop while servers of earlier cases may still be reading it.
std::atomic<const desktopHooks*> gHooks{nullptr};

}  // namespace

void setDesktop(const desktopHooks* hooks) { gHooks.store(hooks); }

const desktopHooks* desktop() { return gHooks.load(); }

arrivalNote arrivalFor(const std::string& name, const std::string& path, int64_t size, const std::string& phone) {
  // sizes as the page writes them: 1024-based, three figures
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(size < 0 ? 0 : size);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char sz[32];
  if (u == 0) {
    std::snprintf(sz, sizeof sz, "%lld B", static_cast<long long>(size < 0 ? 0 : size));
  } else {
    std::snprintf(sz, sizeof sz, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
  }
  return {"Received " + name, std::string(sz) + " from " + (phone.empty() ? "your phone" : phone), path};
}

std::u16string fitUTF16(const std::string& text, size_t max) {
  std::u16string u = utf8ToUTF16(text);
  if (max == 0) return u"";
  if (u.size() < max) return u;
  size_t keep = max >= 2 ? max - 2 : 0;  // room for the ellipsis and the zero
  if (keep > 0 && u[keep - 1] >= 0xD800 && u[keep - 1] <= 0xDBFF) --keep;
  u.resize(keep);
  if (max >= 2) u += u'\u2026';
  return u;
}

void announceArrival(const arrivalNote& note, bool notify) {
  const desktopHooks* d = desktop();
  if (notify && d && d->notifyArrival) d->notifyArrival(note);
}

void alert(const std::string& title, const std::string& text) {
  // said on the terminal too: a start from a shell or a script sees why it ended
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  const desktopHooks* d = desktop();
  if (d && d->warn) d->warn(title, text);
}

}  // namespace kivo
