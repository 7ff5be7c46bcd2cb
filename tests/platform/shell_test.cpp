// The shell actions against stand-ins: a recording xdg-open on PATH and a file manager on a private
// session bus.
#include "testutil.h"

#include "platform/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

// Records the URIs handed to ShowItems; answers only once it owns the file manager's name.
struct fileManager {
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::string> shown;
};

const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
    "</method></interface></node>";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
  auto* fm = static_cast<fileManager*>(data);
  if (std::string(method) == "ShowItems") {
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &it, &startup);
    const gchar* uri;
    std::lock_guard lk(fm->mu);
    while (g_variant_iter_loop(it, "&s", &uri)) fm->shown.emplace_back(uri);
    g_variant_iter_free(it);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

class sysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTempDir();
    calls = root + "/calls";
    mkdir(calls.c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    spit(root + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + calls + "/tmp.$$\"\nmv \"" + calls +
                                     "/tmp.$$\" \"" + calls + "/call.$$\"\n");
    chmod((root + "/bin/xdg-open").c_str(), 0755);
    setenv("PATH", (root + "/bin:" + env.was("PATH", "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    env.restore();
    if (fm.conn) {
      fm.stopping = true;
      g_main_context_wakeup(fm.ctx);
      fm.loop.join();
      g_object_unref(fm.conn);
      g_main_context_unref(fm.ctx);
    }
    if (bus > 0) {
      kill(bus, SIGTERM);
      waitpid(bus, nullptr, 0);
    }
    removeTree(root);
  }

  // The arguments of the next xdg-open start, one per line.
  std::string nextCall() {
    std::string got;
    waitUntil(5s, [&] {
      DIR* d = opendir(calls.c_str());
      for (dirent* e; d && (e = readdir(d));) {
        if (std::string(e->d_name).rfind("call.", 0) == 0) {
          got = slurp(calls + "/" + e->d_name);
          unlink((calls + "/" + e->d_name).c_str());
          break;
        }
      }
      if (d) closedir(d);
      return !got.empty();
    });
    return got;
  }

  // A session bus of our own, so the test never reaches the user's desktop.
  bool startBus() {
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
    if (!waitUntil(5s, [&] { return access(sock.c_str(), F_OK) == 0; })) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
    return true;
  }

  bool startFileManager() {
    GError* err = nullptr;
    fm.conn = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!fm.conn) return false;
    fm.ctx = g_main_context_new();
    g_main_context_push_thread_default(fm.ctx);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vt = {onCall, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(fm.conn, "/org/freedesktop/FileManager1", node->interfaces[0], &vt,
                                                 &fm, nullptr, &err);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(fm.ctx);
    if (!id) return false;
    GVariant* r = g_dbus_connection_call_sync(fm.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (!r) return false;
    g_variant_unref(r);
    fm.loop = std::thread([this] {
      while (!fm.stopping) g_main_context_iteration(fm.ctx, TRUE);
    });
    return true;
  }

  std::string root, calls;
  keptEnv env{"PATH"};
  pid_t bus = -1;
  fileManager fm;
};

}  // namespace

TEST_F(sysTest, openActionsHandTheirTargetToTheDesktopAsOneArgument) {
  struct {
    const char* what;
    std::function<void(const std::string&)> act;
    std::string target;
  } cases[] = {
      {"openURL", openURL, "http://localhost:8765/?k=ab-_CD12ef34"},
      {"openFolder", openFolder, "/home/me/Kivo files/it's \"here\" $(x)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(c.target);
    EXPECT_EQ(nextCall(), c.target + "\n");
  }
}

TEST_F(sysTest, startFailuresAreQuiet) {
  setenv("PATH", (root + "/nothing").c_str(), 1);
  EXPECT_FALSE(spawnDetached({"xdg-open", "/tmp"}));
  EXPECT_FALSE(spawnDetached({}));
  openURL("http://localhost:8765/");
  openFolder("/tmp");
  SUCCEED() << "no xdg-open anywhere, and still here";
}

TEST_F(sysTest, revealFileSelectsTheFileOrOpensItsFolder) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  ASSERT_TRUE(startBus());
  const std::string path = root + "/a folder/photo é #1%.jpg";
  // nobody owns the file manager's name: the folder opens instead
  revealFile(path);
  EXPECT_EQ(nextCall(), root + "/a folder\n");
  revealFile("/top.txt");
  EXPECT_EQ(nextCall(), "/\n");

  ASSERT_TRUE(startFileManager());
  revealFile(path);
  std::vector<std::string> shown;
  EXPECT_TRUE(waitUntil(5s, [&] {
    std::lock_guard lk(fm.mu);
    shown = fm.shown;
    return !shown.empty();
  }));
  EXPECT_EQ(shown, std::vector<std::string>{"file://" + root + "/a%20folder/photo%20%C3%A9%20%231%25.jpg"});
}
