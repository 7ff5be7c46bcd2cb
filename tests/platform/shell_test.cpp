// The shell actions against stand-ins: a recording xdg-open on PATH and a file manager on a private
// session bus.
#include "sessionbus.h"
#include "testutil.h"

#include "platform/shell.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

// Records the URIs handed to ShowItems; answers only once it owns the file manager's name.
struct fileManager {
  // Guards shown: onCall appends to it and the test copies it, each under this lock.
  std::mutex mu;
  std::vector<std::string> shown;
};

const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
    "</method></interface></node>";

// Records every URI of a ShowItems call and answers every call, whatever its method, with an empty
// reply.
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
  auto* fm = static_cast<fileManager*>(data);
  if (std::string(method) == "ShowItems") {
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    // "as" yields a new iterator, which must be freed below, while "&s" borrows the startup string
    // from params.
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
    // The script writes its arguments, one per line, to tmp.$$ and then renames that to call.$$,
    // so nextCall never reads a half-written file, and $$ keeps two starts apart.
    spit(root + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + calls + "/tmp.$$\"\nmv \"" + calls +
                                     "/tmp.$$\" \"" + calls + "/call.$$\"\n");
    chmod((root + "/bin/xdg-open").c_str(), 0755);
    // env.was gives the PATH from before the test, or /usr/bin:/bin when there was none.
    setenv("PATH", (root + "/bin:" + env.was("PATH", "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    env.restore();
    standIn.stop();
    sessionbus::stop(bus);
    removeTree(root);
  }

  // The arguments of the next xdg-open start, one per line.
  std::string nextCall() {
    std::string got;
    // Polls for up to five seconds and takes the first call.* file found; deleting it keeps the
    // next call from reading it again. An empty result means no start came in time.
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

  bool startFileManager() {
    return standIn.start(kIntrospection, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", onCall,
                           &fm);
  }

  std::string root, calls;
  keptEnv env{"PATH"};
  // Stays -1 unless a test starts its own session bus.
  pid_t bus = -1;
  fileManager fm;
  sessionbus::service standIn;
};

}  // namespace

// The script prints each argument on a line of its own, so a target that a shell split at its
// spaces, quotes or $(x) would come back as several lines.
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
  // A PATH naming a folder that does not exist, so no xdg-open can be found.
  setenv("PATH", (root + "/nothing").c_str(), 1);
  EXPECT_FALSE(spawnDetached({"xdg-open", "/tmp"}));
  EXPECT_FALSE(spawnDetached({}));
  openURL("http://localhost:8765/");
  openFolder("/tmp");
  SUCCEED() << "no xdg-open anywhere, and still here";
}

TEST_F(sysTest, revealFileSelectsTheFileOrOpensItsFolder) {
  if (!sessionbus::daemonInstalled()) GTEST_SKIP() << "no dbus-daemon";
  ASSERT_TRUE(sessionbus::start(root, &bus));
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
  // The space becomes %20, é becomes its UTF-8 bytes %C3%A9, # becomes %23 and % becomes %25,
  // while the slashes stay.
  EXPECT_EQ(shown, std::vector<std::string>{"file://" + root + "/a%20folder/photo%20%C3%A9%20%231%25.jpg"});
}
