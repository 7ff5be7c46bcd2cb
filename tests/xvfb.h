// An X server of the test process's own (through xvfb-run) and a GTK main loop on a thread of the
// test, published as the program's window with the desktop installed, so that the run-on-UI hook
// reaches it and the core reaches the desktop's clipboard and dialogs. For tests that link the
// desktop library.
#pragma once

#include "testutil.h"

#include "desktop/hooks.h"
#include "desktop/ui.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace kivo;

extern char** environ;

namespace xvfb {

inline bool onPath(const std::string& prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts the server once per process and points DISPLAY and XAUTHORITY at it; it ends after
// the process. False with the reason when there is none.
inline bool start(std::string* why) {
  static std::string failed;
  static bool started = false;
  if (started) return true;
  if (!failed.empty()) {
    *why = failed;
    return false;
  }
  if (!onPath("xvfb-run")) {
    *why = failed = "xvfb-run is not installed";
    return false;
  }
  static std::string dir = makeTempDir();
  std::string note = dir + "/display";
  // the server goes when this process has gone: a kill from here would end the process through
  // GTK's lost-connection handler
  std::string script = "echo \"$DISPLAY $XAUTHORITY\" > '" + note + "'; exec tail --pid=" +
                       std::to_string(getpid()) + " -f /dev/null";
  // a display number of this process's own, so that tests running side by side do not race for one
  std::string text;
  for (int attempt = 0; attempt < 3 && text.find('\n') == std::string::npos; ++attempt) {
    std::string num = std::to_string(1000 + (getpid() * 7 + attempt * 4099) % 30000);
    const char* argv[] = {"xvfb-run", "-n", num.c_str(), "-s", "-screen 0 800x600x24 -nolisten tcp",
                          "sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      *why = failed = "xvfb-run could not start";
      return false;
    }
    waitUntil(std::chrono::seconds(10), [&] {
      text = slurp(note);
      int st;
      // an empty note from a server that has ended: that number was taken
      return text.find('\n') != std::string::npos || (text.empty() && waitpid(pid, &st, WNOHANG) == pid);
    });
  }
  size_t sp = text.find(' ');
  if (sp == std::string::npos || text.find('\n') == std::string::npos) {
    *why = failed = "xvfb-run gave no display";
    return false;
  }
  setenv("DISPLAY", text.substr(0, sp).c_str(), 1);
  setenv("XAUTHORITY", text.substr(sp + 1, text.find('\n') - sp - 1).c_str(), 1);
  started = true;
  return true;
}

// Tasks for the loop pass through a queue under a mutex of our own, a hand-over that thread
// checkers can see (GLib's own locking is invisible to them).
inline std::mutex queueMu;
inline std::vector<std::function<void()>> queue;

inline gboolean drain(gpointer) {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lk(queueMu);
    tasks.swap(queue);
  }
  for (auto& t : tasks) t();
  return G_SOURCE_REMOVE;
}

inline void dispatch(std::function<void()> fn) {
  {
    std::lock_guard lk(queueMu);
    queue.push_back(std::move(fn));
  }
  g_idle_add(drain, nullptr);
}

inline std::mutex loopMu;
inline std::condition_variable loopCv;
inline bool loopEnded = false;

// Installs the desktop, runs gtk_main on a thread of its own with an unshown window, and publishes
// that window with a dispatcher into the loop. Once per process.
inline bool startWindow(std::string* why) {
  static int state = 0;  // 1 running, -1 failed
  if (state == 0) {
    installDesktop();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // no session bus here for GTK's settings store; its list of recent files stays out of the
    // user's folders
    setenv("GSETTINGS_BACKEND", "memory", 1);
    static std::string dataHome = makeTempDir();
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    std::thread([&] {
      bool ok = gtk_init_check(nullptr, nullptr);
      if (ok) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        publishWindow(win, dispatch, [] {});
      }
      {
        std::lock_guard lk(mu);
        state = ok ? 1 : -1;
        done = true;
        cv.notify_all();
      }
      if (ok) gtk_main();
      std::lock_guard lk(loopMu);
      loopEnded = true;
      loopCv.notify_all();
    }).detach();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    // the loop ends before the X library's own clean-up at exit runs; a loop stuck in a dialog is
    // not waited for long
    if (state > 0) {
      atexit([] {
        dispatch([] { gtk_main_quit(); });
        std::unique_lock lk(loopMu);
        loopCv.wait_for(lk, std::chrono::seconds(2), [] { return loopEnded; });
      });
    }
  }
  if (state < 0) *why = "GTK could not open the display";
  return state > 0;
}

}  // namespace xvfb
