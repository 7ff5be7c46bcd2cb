#include "desktop/load.h"

#include "base/globals.h"
#include "desktop/hooks.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace kivo {

namespace {

// Built beside the program (CMake's kivo-desktop target).
constexpr const char* kModule = "kivo-desktop.so";

bool displayThere() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

// The folder of the running executable, with its trailing "/"; empty when it cannot be told.
std::string programFolder() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  return slash == std::string::npos ? "" : buf.substr(0, slash + 1);
}

}  // namespace

bool loadDesktop(std::string* why) {
  if (!displayThere()) return false;
  std::string dir = programFolder();
  if (dir.empty()) {
    *why = "the program's own folder is unknown";
    return false;
  }
  // Never closed: GTK cannot be unloaded, and its threads outlive any caller.
  void* h = dlopen((dir + kModule).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    *why = e ? e : "dlopen failed";
    return false;
  }
  auto version = reinterpret_cast<const char* (*)()>(dlsym(h, "desktopVersion"));
  if (!version) {
    *why = std::string(kModule) + " names no version";
    return false;
  }
  std::string built = version();
  if (built != kVersion) {
    *why = std::string(kModule) + " is of Kivo " + built + ", not " + kVersion;
    return false;
  }
  auto install = reinterpret_cast<void (*)()>(dlsym(h, "installDesktop"));
  if (!install) {
    *why = std::string(kModule) + " has no installDesktop";
    return false;
  }
  install();
  return true;
}

}  // namespace kivo
