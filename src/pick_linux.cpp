/*
 * The GTK and zenity halves of the pickers, and the desktop entry points. The native dialog works
 * only on the thread owning GTK's default main context and throws elsewhere. pickFolder therefore
 * runs it through runOnUIWait and falls back to a zenity dialog when it throws. backupPicker goes
 * to zenity directly. installSendTo writes a script and a desktop entry under the user's data
 * folder, logging each failure separately.
 */
#include "pick.h"

#include "files.h"
#include "log.h"
#include "picked.h"
#include "sendto.h"
#include "store.h"
#include "sys.h"
#include "ui.h"
#include "update.h"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

std::string homeDir() {
  // HOME wins when set and non-empty, then the password database entry for the user; otherwise the
  // result is an empty string.
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool haveDisplay() {
  // Zenity is tried only when an X or a Wayland display is named in the environment.
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The dialog and everything GTK must happen on the thread that runs the window's main loop; any
// other thread (no window yet, or none at all) gets no native dialog.
GtkWindow* ownerWindowHere() {
  void* h = windowHandle();
  if (!h || !g_main_context_is_owner(g_main_context_default())) return nullptr;
  return GTK_IS_WINDOW(h) ? GTK_WINDOW(h) : nullptr;
}

pickResult chooseNative(bool folder) {
  GtkWindow* owner = ownerWindowHere();
  // This throw is the only failure a caller can see; pickFolder catches it and turns to zenity.
  if (!owner) throw std::runtime_error("no window to own the dialog");
  GtkWidget* d = gtk_file_chooser_dialog_new(
      folder ? kPickFolderTitle : kPickFilesTitle, owner,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, !folder);
  if (!folder) {
    // Downloads becomes the starting folder only when it exists as a directory.
    std::string downloads = homeDir() + "/Downloads";
    struct stat st;
    if (stat(downloads.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) gtk_file_chooser_set_current_folder(fc, downloads.c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  pickResult res;
  // Set before the dialog runs, so a cancel or close returns no paths without sending the caller
  // to the helper dialog.
  res.answered = true;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it are newly allocated, so every name is copied into the result
    // and freed, then the list itself is freed.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* f = files; f; f = f->next) {
      res.paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(d);
  return res;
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
  // Any other non-zero status that came without a reason from runCapture is reported as "exit
  // status N".
  if (rc != 0 && why->empty()) *why = "exit status " + std::to_string(rc);
  return rc == 0;
}

std::string dataHome() {
  // a relative value is to be ignored
  if (const char* d = getenv("XDG_DATA_HOME"); d && d[0] == '/') return d;
  // Without an absolute XDG_DATA_HOME, the folder is HOME's .local/share. An empty result makes
  // installSendTo write nothing.
  std::string home = homeDir();
  return home.empty() ? "" : home + "/.local/share";
}

// Writes one entry point; the reason when that failed, else "".
std::string writeEntry(const std::string& path, const std::string& text, mode_t mode) {
  if (text.empty()) return "the program's path can't be written there";
  // The parent folder is made first, so the write doesn't fail on a missing directory.
  makeDirs(path.substr(0, path.rfind('/')));
  if (!writeFileAtomic(path, text, mode)) return strerror(errno);
  return "";
}

}  // namespace

// Throws unless called on the window's thread.
pickResult nativePicker() { return chooseNative(false); }

std::vector<std::string> backupPicker() {
  std::string out, why;
  if (!runZenity(zenityPickerArgs(homeDir()), &out, &why)) {
    logf("backup picker failed: %s", why.c_str());
    return {};
  }
  return pickedLines(out);
}

std::vector<std::string> pickFolder() {
  pickResult res;
  try {
    // An exception from chooseNative resets res to unanswered, which sends the request on to
    // zenity.
    runOnUIWait([&res] { res = chooseNative(true); });
  } catch (const std::exception& e) {
    logf("file dialog failed: %s", e.what());
    res = {};
  }
  if (res.answered) return res.paths;
  std::string out, why;
  if (!runZenity(zenityFolderArgs(), &out, &why)) {
    logf("folder picker failed: %s", why.c_str());
    return {};
  }
  return pickedFolder(out);
}

void installSendTo() {
  std::string err;
  std::string exe = exePath(&err);
  std::string data = dataHome();
  if (exe.empty() || data.empty()) return;
  std::string script = data + "/nautilus/scripts/" + kMenuText;
  // The script is written executable (0755) and the desktop entry as a plain file (0644). A
  // failure of one doesn't stop the other.
  if (std::string why = writeEntry(script, nautilusScript(exe), 0755); !why.empty())
    logf("Send to shortcut failed: %s %s", why.c_str(), script.c_str());
  std::string entry = data + "/applications/kivo-send.desktop";
  if (std::string why = writeEntry(entry, desktopEntry(exe), 0644); !why.empty())
    logf("right-click menu entry failed: %s %s", why.c_str(), entry.c_str());
}
