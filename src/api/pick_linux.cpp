#include "api/pick.h"

#include "platform/files.h"
#include "base/log.h"
#include "api/sendto.h"
#include "base/jsonfile.h"
#include "platform/shell.h"
#include "api/update.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kivo {

namespace {

std::string homeDir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool haveDisplay() {
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// Runs a zenity dialog. False with the reason in why when it failed; a cancel is no failure.
bool runZenity(const std::vector<std::string>& argv, std::string* out, std::string* why) {
  if (!haveDisplay()) {
    *why = "no display";
    return false;
  }
  int rc = runCapture(argv, out, why);
  if (rc == 1) {  // closed or cancelled
    out->clear();
    return true;
  }
  if (rc != 0 && why->empty()) *why = "exit status " + std::to_string(rc);
  return rc == 0;
}

std::string dataHome() {
  // a relative value is to be ignored
  if (const char* d = getenv("XDG_DATA_HOME"); d && d[0] == '/') return d;
  std::string home = homeDir();
  return home.empty() ? "" : home + "/.local/share";
}

// Writes one entry point; the reason when that failed, else "".
std::string writeEntry(const std::string& path, const std::string& text, mode_t mode) {
  if (text.empty()) return "the program's path can't be written there";
  makeDirs(path.substr(0, path.rfind('/')));
  if (!writeFileAtomic(path, text, mode)) return strerror(errno);
  return "";
}

// Whether a package installed this program's desktop entry for every user: the file managers
// then find it in the system's data folders, and a copy in the home folder would only shadow it.
bool systemEntryFor(const std::string& exe) {
  const char* v = getenv("XDG_DATA_DIRS");
  std::string dirs = v && *v ? v : "/usr/local/share/:/usr/share/";
  std::string want = desktopEntry(exe);
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(at, end - at);
    at = end + 1;
    if (d.empty() || d[0] != '/') continue;
    std::string got;
    if (readFile(d + "/applications/kivo-send.desktop", &got) && got == want) return true;
  }
  return false;
}

}  // namespace

bool runHelperDialog(bool folder, std::string* out, std::string* why) {
  return runZenity(folder ? zenityFolderArgs() : zenityPickerArgs(homeDir()), out, why);
}

void installSendTo() {
  std::string err;
  std::string exe = exePath(&err);
  std::string data = dataHome();
  if (exe.empty() || data.empty()) return;
  std::string script = data + "/nautilus/scripts/" + kMenuText;
  if (std::string why = writeEntry(script, nautilusScript(exe), 0755); !why.empty())
    logLine("Send to shortcut failed: %s %s", why.c_str(), script.c_str());
  std::string entry = data + "/applications/kivo-send.desktop";
  if (systemEntryFor(exe)) return;
  if (std::string why = writeEntry(entry, desktopEntry(exe), 0644); !why.empty())
    logLine("right-click menu entry failed: %s %s", why.c_str(), entry.c_str());
}

}  // namespace kivo
