#include "window/notify.h"

#include "base/log.h"
#include "desktop/ui.h"
#include "platform/shell.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

namespace kivo {

void (*gOpenArrived)(const std::string& path) = [](const std::string& path) { shellExecute("open", path, ""); };

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

std::mutex shownMu;
std::map<uint32_t, std::string> shown;  // notification id -> the file its action opens; guarded by shownMu

void onAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
  guint32 id = 0;
  const gchar* key = nullptr;
  g_variant_get(params, "(u&s)", &id, &key);
  std::string path;
  {
    std::lock_guard lock(shownMu);
    auto it = shown.find(id);
    if (it == shown.end()) return;
    path = it->second;
  }
  gOpenArrived(path);
}

void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
  guint32 id = 0, reason = 0;
  g_variant_get(params, "(uu)", &id, &reason);
  std::lock_guard lock(shownMu);
  shown.erase(id);
}

// The session bus, asked for once; it listens for the service's answers from then on (delivered
// by the main loop of the thread that first asked: the window's).
GDBusConnection* sessionBus(std::string* why) {
  static std::string failed;
  static GDBusConnection* bus = [] {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) {
      failed = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return c;
    }
    g_dbus_connection_signal_subscribe(c, kService, kService, "ActionInvoked", kObject, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onAction, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(c, kService, kService, "NotificationClosed", kObject, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onClosed, nullptr, nullptr);
    return c;
  }();
  if (!bus && why) *why = failed;
  return bus;
}

}  // namespace

bool showArrival(const arrivalNote& note, std::string* why) {
  GDBusConnection* bus = sessionBus(why);
  if (!bus) return false;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is a click on the notification itself; "open" its button
  for (const char* a : {"default", "Open", "open", "Open"}) g_variant_builder_add(&actions, "s", a);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("transfer.complete"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("kivo"));
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, kService, kObject, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "Kivo", 0u, "kivo", note.title.c_str(), note.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    if (why) *why = err ? err->message : "no answer";
    if (err) g_error_free(err);
    return false;
  }
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  std::lock_guard lock(shownMu);
  shown[id] = note.path;
  return true;
}

void notifyArrival(const arrivalNote& note) {
  runOnUI([note] {
    // in front, the page's own toast says it
    auto* w = static_cast<GtkWindow*>(windowHandle());
    if (w && gtk_window_is_active(w)) return;
    std::string why;
    if (!showArrival(note, &why)) logLine("arrival notification failed: %s", why.c_str());
  });
}

}  // namespace kivo
