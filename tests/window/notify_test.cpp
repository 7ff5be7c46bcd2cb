// Arrival notifications from the window plug-in, against a stand-in notification service on a
// session bus of the test's own.
#include "sessionbus.h"
#include "testutil.h"

#include "desktop/hooks.h"
#include "window/notify.h"

#include <chrono>
#include <mutex>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Records each Notify and answers it with the next id; can press a notification's action.
struct notificationService {
  // Guards got and next: onCall fills them while the test reads them through shown(), which copies
  // got under the same lock.
  std::mutex mu;
  struct shown {
    std::string app, summary, body;
    std::vector<std::string> actions;
  };
  std::vector<shown> got;
  // onCall increments before answering, so the first Notify gets id 42 and next always holds the
  // id last returned; that is why the ActionInvoked signal below can name svc.next.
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
  // The &s strings point into params and are valid only while it lives, hence the copy into n; the
  // as iterator and the a{sv} reference are owned here and must be freed.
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
// Only the last hook, notifyArrival, is set; every other hook stays null.
const desktopHooks kHooks{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, notifyArrival};

class notifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sessionbus::daemonInstalled()) GTEST_SKIP() << "no dbus-daemon";
    root = makeTempDir();
    ASSERT_TRUE(sessionbus::start(root, &bus));
    ASSERT_TRUE(standIn.start(kIntrospection, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                              onCall, &svc));
    // Set before setDesktop so that an action arriving right after registration already has
    // somewhere to go.
    gOpenArrived = [](const std::string& path) { opened = path; };
    setDesktop(&kHooks);
  }
  void TearDown() override {
    setDesktop(nullptr);
    standIn.stop();
    sessionbus::stop(bus);
    if (!root.empty()) removeTree(root);
  }

  std::vector<notificationService::shown> shown() {
    std::lock_guard lk(svc.mu);
    return svc.got;
  }

  std::string root;
  pid_t bus = -1;
  notificationService svc;
  sessionbus::service standIn;
};

}  // namespace

TEST_F(notifyTest, anArrivalReachesTheServiceAndItsActionOpensTheFile) {
  // switched off in the settings: nothing is shown
  announceArrival(arrivalFor("off.jpg", root + "/off.jpg", 10, "Pixel 9"), false);
  // 2516582 bytes divided by 1048576 is about 2.39999, which rounds to the "2.40 MB" the body must
  // show.
  announceArrival(arrivalFor("photo.jpg", root + "/photo.jpg", 2516582, "Pixel 9"), true);
  ASSERT_TRUE(waitUntil(5s, [&] { return !shown().empty(); }));
  auto got = shown();
  // Exactly one: the earlier arrival with announcing switched off must not have reached the
  // service.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Kivo");
  EXPECT_EQ(got[0].summary, "Received photo.jpg");
  EXPECT_EQ(got[0].body, "2.40 MB from Pixel 9");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Open", "open", "Open"}));

  // the user clicks it: the service says so, and the file opens
  g_dbus_connection_emit_signal(standIn.conn, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", svc.next, "default"), nullptr);
  EXPECT_TRUE(waitUntil(5s, [&] {
    // Iterates the default main context once without blocking, so callbacks dispatched there run
    // on the test's thread between polls, and opened is written there too.
    g_main_context_iteration(nullptr, FALSE);
    return !opened.empty();
  }));
  EXPECT_EQ(opened, root + "/photo.jpg");
}
