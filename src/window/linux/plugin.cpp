#include "desktop/hooks.h"

#include "api/clip.h"
#include "base/globals.h"
#include "api/pick.h"
#include "desktop/ui.h"
#include "window/notify.h"

#include <gtk/gtk.h>

#include <future>

namespace kivo {

namespace {

void runWarning(const std::string& title, const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

bool warn(const std::string& title, const std::string& text) {
  // GTK belongs to the window's thread: from any other, the dialog runs there and this thread waits
  if (windowHandle() && !g_main_context_is_owner(g_main_context_default())) {
    std::promise<void> done;
    runOnUI([&] {
      runWarning(title, text);
      done.set_value();
    });
    done.get_future().wait();
    return true;
  }
  if (!gtk_init_check(nullptr, nullptr)) return false;
  runWarning(title, text);
  return true;
}

const desktopHooks kHooks{runWindow, systemClipSequence, systemClipRead, systemClipWrite, nativeDialog, warn,
                          notifyArrival};

}  // namespace

extern "C" void installDesktop() { setDesktop(&kHooks); }
extern "C" const char* desktopVersion() { return kVersion; }

}  // namespace kivo
