#include "platform/shell.h"

#include "platform/linux/libload.h"
#include "platform/linux/spawn.h"
#include "platform/utf8.h"

#include <gio/gio.h>

#include <cstdio>
#include <vector>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo {

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  int error = 0;
  pid_t pid = startProcess(argv, -1, -1, true, &error);
  if (pid < 0) return false;
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string consoleText(std::string_view bytes) { return validUTF8(bytes); }

int shellExecute(const std::string& verb, const std::string& file, const std::string& params) {
  std::vector<std::string> argv;
  if (verb == "runas") {
    argv = {"pkexec", file};
    if (!params.empty()) argv.push_back(params);
  } else if (verb == "open") {
    argv = {"xdg-open", file};
  } else {
    return 0;
  }
  return spawnDetached(argv) ? 42 : 2;
}

int runCapture(const std::vector<std::string>& argv, std::string* out, std::string* err, bool withErrors) {
  std::string ignored;
  if (!err) err = &ignored;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = strerror(errno);
    return -1;
  }
  int rc = 0;
  pid_t pid = startProcess(argv, fds[1], withErrors ? fds[1] : -1, false, &rc);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *err = argv[0] + ": " + strerror(rc);
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      *err = strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  *err = argv[0] + ": killed by signal " + std::to_string(WTERMSIG(st));
  return -1;
}

void openURL(const std::string& url) { spawnDetached({"xdg-open", url}); }

void openFolder(const std::string& path) { spawnDetached({"xdg-open", path}); }

namespace {

// GIO (and GLib, and what they bring) is loaded the first time a file is shown, not at start: a
// headless run never needs it, and every library mapped at start costs start-up time and memory.
struct gioLib {
  GDBusConnection* (*busGetSync)(GBusType, GCancellable*, GError**);
  GVariant* (*callSync)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        const GVariantType*, GDBusCallFlags, gint, GCancellable*, GError**);
  GVariant* (*variantNew)(const gchar*, ...);
  void (*variantUnref)(GVariant*);
  void (*objectUnref)(gpointer);
  void (*errorFree)(GError*);
};

bool bindGio(void* h, gioLib& lib) {
  return bindFunction(h, "g_bus_get_sync", &lib.busGetSync) &&
         bindFunction(h, "g_dbus_connection_call_sync", &lib.callSync) &&
         bindFunction(h, "g_variant_new", &lib.variantNew) && bindFunction(h, "g_variant_unref", &lib.variantUnref) &&
         bindFunction(h, "g_object_unref", &lib.objectUnref) && bindFunction(h, "g_error_free", &lib.errorFree);
}

// Null when GIO cannot be loaded.
const gioLib* gio() { return loadLibraryOnce("libgio-2.0.so.0", bindGio); }

}  // namespace

void revealFile(const std::string& path) {
  // the file manager's own "show this item" call selects the file; the folder alone is the fallback
  std::string uri = "file://";
  for (unsigned char ch : path) {
    if (isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      uri += static_cast<char>(ch);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      uri += hex;
    }
  }
  size_t slash = path.rfind('/');
  std::string dir = (slash == std::string::npos || slash == 0) ? std::string(1, '/') : path.substr(0, slash);
  std::thread([uri, dir] {
    const gioLib* g = gio();
    GError* err = nullptr;
    GDBusConnection* bus = g ? g->busGetSync(G_BUS_TYPE_SESSION, nullptr, &err) : nullptr;
    bool shown = false;
    if (bus) {
      const gchar* uris[] = {uri.c_str(), nullptr};
      GVariant* res = g->callSync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g->variantNew("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
      if (res) {
        shown = true;
        g->variantUnref(res);
      }
      g->objectUnref(bus);
    }
    if (err) g->errorFree(err);
    if (!shown) openFolder(dir);
  }).detach();
}

// Read by the race detector in builds made with it, ignored otherwise: the GLib, GTK and WebKit
// stack synchronises its own threads by means it cannot see (futexes, lock-free queues in code built
// without it), so what they do inside is theirs to answer for.
// What GLib, D-Bus and fontconfig keep for the life of the process is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so.0\n"
         "leak:libdbus-1.so.3\n"
         "leak:libfontconfig.so.1\n"
         "leak:libgtk-3.so.0\n"
         "leak:libgdk-3.so.0\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgtk-3.so.0\n"
         "called_from_lib:libgdk-3.so.0\n"
         "called_from_lib:libgdk_pixbuf-2.0.so.0\n"
         "called_from_lib:libatk-1.0.so.0\n"
         "called_from_lib:libatk-bridge-2.0.so.0\n"
         "called_from_lib:libpango-1.0.so.0\n"
         "called_from_lib:libpangocairo-1.0.so.0\n"
         "called_from_lib:libpangoft2-1.0.so.0\n"
         "called_from_lib:libcairo.so.2\n"
         "called_from_lib:libfontconfig.so.1\n"
         "called_from_lib:libharfbuzz.so.0\n"
         "called_from_lib:libepoxy.so.0\n"
         "called_from_lib:libsoup-3.0.so.0\n"
         "called_from_lib:libjavascriptcoregtk-4.1.so.0\n"
         "called_from_lib:libwebkit2gtk-4.1.so.0\n"
         // Xlib's own display lock, taken again while the process exits
         "mutex:libX11.so.6\n"
         // Xlib and GLX take each other's locks in both orders while GTK starts up
         "deadlock:libX11.so.6\n"
         "deadlock:libGLX.so.0\n";
}

}  // namespace kivo
