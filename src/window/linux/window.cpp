#include "desktop/ui.h"

#include "api/quit.h"

#include "base/icon.h"
#include "base/log.h"
#include "platform/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <exception>
#include <mutex>
#include <string>

namespace kivo {

namespace {

const int kWidth = 980, kHeight = 900;

// The profile lives with the user's other application data, never in the data folder that phones see.
std::string webViewFolder() { return std::string(g_get_user_data_dir()) + "/Kivo/WebView"; }

// Work for the window, handed over under a lock of our own; GLib's idle call only wakes the loop.
std::mutex gQueueMu;
std::deque<std::function<void()>> gQueue;

gboolean runQueued(gpointer) {
  std::function<void()> fn;
  {
    std::lock_guard lk(gQueueMu);
    if (gQueue.empty()) return G_SOURCE_REMOVE;
    fn = std::move(gQueue.front());
    gQueue.pop_front();
  }
  try {
    fn();
  } catch (const std::exception& e) {
    logLine("window task failed: %s", e.what());
  } catch (...) {
    logLine("window task failed");
  }
  return G_SOURCE_REMOVE;
}

// Safe from any thread; returns without waiting for fn.
void dispatch(std::function<void()> fn) {
  {
    std::lock_guard lk(gQueueMu);
    gQueue.push_back(std::move(fn));
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, nullptr, nullptr);
}

void raiseOnUI(GtkWindow* win) {
  gtk_window_deiconify(win);
  gtk_window_unmaximize(win);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  // the server's clock, or a window manager that guards against focus stealing may refuse
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    gtk_window_present_with_time(win, gdk_x11_get_server_time(gw));
  } else {
    gtk_window_present(win);
  }
}

void onActive(GObject* win, GParamSpec*, gpointer view) {
  if (gtk_window_is_active(GTK_WINDOW(win))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

GdkPixbuf* iconPixbuf(int size) {
  auto* px = new std::vector<uint8_t>(drawIcon(size));
  return gdk_pixbuf_new_from_data(
      px->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, px);
}

void setIcon(GtkWindow* win) {
  GList* list = nullptr;
  for (int size : {16, 32, 48, 64, 128}) list = g_list_append(list, iconPixbuf(size));
  gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

GtkWidget* makeView() {
  std::string profile = webViewFolder();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", (profile + "/Cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_object_unref(ctx);
  if (!view) return nullptr;
  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(s, FALSE);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  return view;
}

void placeCentred(GtkWindow* win) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  gtk_window_move(win, g.x + (g.width - kWidth) / 2, g.y + (g.height - kHeight) / 2);
}

// A web view whose page process dies (a crash, memory exhaustion) shows nothing: load the page
// again, and when that keeps failing, let the default browser show it instead.
struct viewRescue {
  std::string url;
  int recent = 0;
  gint64 since = 0;
  bool handedOver = false;
};

void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* r = static_cast<viewRescue*>(data);
  gint64 now = g_get_monotonic_time();
  if (now - r->since > 60 * G_USEC_PER_SEC) {
    r->since = now;
    r->recent = 0;
  }
  if (++r->recent <= 3) {
    logLine("web view ended, loading the page again");
    webkit_web_view_load_uri(view, r->url.c_str());
  } else if (!r->handedOver) {
    r->handedOver = true;
    logLine("web view keeps ending, opening the page in the browser");
    openKeyedURL(r->url);
  }
}

// The window's close button asks first when turning off would cut a transfer or leave a phone
// that was just using Kivo; true keeps the window.
gboolean onCloseAsked(GtkWidget* w, GdkEvent*, gpointer) {
  std::string question = quitQuestion(quitSituationNow());
  if (question.empty()) return FALSE;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        question.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Kivo");
  gtk_dialog_add_buttons(GTK_DIALOG(d), "Keep Kivo on", GTK_RESPONSE_CANCEL, "Turn off", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return answer == GTK_RESPONSE_ACCEPT ? FALSE : TRUE;
}

}  // namespace

bool runWindow(const std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* view = makeView();
  if (!view) return false;

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, "Kivo");
  gtk_window_set_default_size(win, kWidth, kHeight);
  setIcon(win);
  placeCentred(win);
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(onActive), view);
  g_signal_connect(w, "delete-event", G_CALLBACK(onCloseAsked), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_widget_grab_focus(view);

  static viewRescue rescue;
  rescue.url = url;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), &rescue);

  publishWindow(w, dispatch, [win] { dispatch([win] { raiseOnUI(win); }); });
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_main();
  return true;
}

}  // namespace kivo
