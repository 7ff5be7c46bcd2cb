// An X server of the test process's own (through xvfb-run) and a GTK main loop on a thread of the
// test, published as the program's window, so that the run-on-UI hook reaches it.
#pragma once

#include "testutil.h"

#include "ui.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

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
  const char* argv[] = {"xvfb-run", "-a", "-s", "-screen 0 800x600x24 -nolisten tcp", "sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) {
    *why = failed = "xvfb-run could not start";
    return false;
  }
  std::string text;
  for (int i = 0; i < 1000 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = slurp(note);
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

// Runs gtk_main on a thread of its own with an unshown window, and publishes that window with a
// dispatcher into the loop. Once per process.
inline bool startWindow(std::string* why) {
  static int state = 0;  // 1 running, -1 failed
  if (state == 0) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // no session bus here for GTK's settings store
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::thread([&] {
      bool ok = gtk_init_check(nullptr, nullptr);
      if (ok) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        publishWindow(
            win,
            [](std::function<void()> fn) {
              g_idle_add_full(
                  G_PRIORITY_DEFAULT,
                  [](gpointer p) -> gboolean {
                    (*static_cast<std::function<void()>*>(p))();
                    return G_SOURCE_REMOVE;
                  },
                  new std::function<void()>(std::move(fn)),
                  [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
            },
            [] {});
      }
      {
        std::lock_guard lk(mu);
        state = ok ? 1 : -1;
        done = true;
        cv.notify_all();
      }
      if (ok) gtk_main();
    }).detach();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  if (state < 0) *why = "GTK could not open the display";
  return state > 0;
}

}  // namespace xvfb
