// Arrival notifications from the window plug-in, against a stand-in notification service on a
// session bus of the test's own.
#include "testutil.h"

#include "desktop/hooks.h"
#include "window/notify.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Records each Notify and answers it with the next id; can press a notification's action.
struct notificationService {
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  struct shown {
    std::string app, summary, body;
    std::vector<std::string> actions;
  };
  std::vector<shown> got;
  uint32_t next = 41;
};

const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<notificationService*>(data);
  const gchar *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 timeout;
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  notificationService::shown n{app, summary, body, {}};
  const gchar* a;
  while (g_variant_iter_loop(actions, "&s", &a)) n.actions.emplace_back(a);
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  guint32 id;
  {
    std::lock_guard lk(s->mu);
    s->got.push_back(n);
    id = ++s->next;
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
}

std::string opened;  // what the notification's action opened; the test's thread only
const desktopHooks kHooks{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, notifyArrival};

class notifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    root = makeTempDir();
    // a session bus of our own, so that nothing reaches the user's desktop
    std::string sock = root + "/bus";
    bus = fork();
    if (bus == 0) {
      int nul = open("/dev/null", O_RDWR);
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
      std::string address = "--address=unix:path=" + sock;
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_TRUE(waitUntil(5s, [&] { return access(sock.c_str(), F_OK) == 0; }));
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
    ASSERT_TRUE(startService());
    gOpenArrived = [](const std::string& path) { opened = path; };
    setDesktop(&kHooks);
  }
  void TearDown() override {
    setDesktop(nullptr);
    if (svc.conn) {
      svc.stopping = true;
      g_main_context_wakeup(svc.ctx);
      svc.loop.join();
      g_object_unref(svc.conn);
      g_main_context_unref(svc.ctx);
    }
    if (bus > 0) {
      kill(bus, SIGTERM);
      waitpid(bus, nullptr, 0);
    }
    if (!root.empty()) removeTree(root);
  }

  bool startService() {
    GError* err = nullptr;
    svc.conn = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!svc.conn) return false;
    svc.ctx = g_main_context_new();
    g_main_context_push_thread_default(svc.ctx);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vt = {onCall, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(svc.conn, "/org/freedesktop/Notifications", node->interfaces[0], &vt,
                                                 &svc, nullptr, &err);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(svc.ctx);
    if (!id) return false;
    GVariant* r = g_dbus_connection_call_sync(svc.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (!r) return false;
    g_variant_unref(r);
    svc.loop = std::thread([this] {
      while (!svc.stopping) g_main_context_iteration(svc.ctx, TRUE);
    });
    return true;
  }

  std::vector<notificationService::shown> shown() {
    std::lock_guard lk(svc.mu);
    return svc.got;
  }

  std::string root;
  pid_t bus = -1;
  notificationService svc;
};

}  // namespace

TEST_F(notifyTest, anArrivalReachesTheServiceAndItsActionOpensTheFile) {
  // switched off in the settings: nothing is shown
  announceArrival(arrivalFor("off.jpg", root + "/off.jpg", 10, "Pixel 9"), false);
  announceArrival(arrivalFor("photo.jpg", root + "/photo.jpg", 2516582, "Pixel 9"), true);
  ASSERT_TRUE(waitUntil(5s, [&] { return !shown().empty(); }));
  auto got = shown();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Kivo");
  EXPECT_EQ(got[0].summary, "Received photo.jpg");
  EXPECT_EQ(got[0].body, "2.40 MB from Pixel 9");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Open", "open", "Open"}));

  // the user clicks it: the service says so, and the file opens
  g_dbus_connection_emit_signal(svc.conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", svc.next, "default"), nullptr);
  EXPECT_TRUE(waitUntil(5s, [&] {
    g_main_context_iteration(nullptr, FALSE);
    return !opened.empty();
  }));
  EXPECT_EQ(opened, root + "/photo.jpg");
}
