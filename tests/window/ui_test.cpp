// The window on a virtual X server: what the built program shows, raising it, closing it, its
// warning, the hooks, and serving on without a display.
#include "testutil.h"

#include "base/globals.h"
#include "desktop/hooks.h"
#include "base/icon.h"
#include "desktop/ui.h"

#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>

#include <algorithm>

#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

using namespace kivo;

using namespace std::chrono_literals;

namespace {

const int kScreenW = 1280, kScreenH = 1024;

bool onPath(const std::string& prog) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  std::stringstream ss(path);
  for (std::string d; std::getline(ss, d, ':');)
    if (access((d + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    for (auto& [k, v] : env) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or -1 when the process did not end in time (it is then left running).
int waitExit(pid_t& pid, std::chrono::milliseconds limit) {
  int status = -1;
  waitUntil(limit, [&] {
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid = -1;
    }
    return pid <= 0;
  });
  return status;
}

void stop(pid_t& pid) {
  if (pid > 0 && waitExit(pid, 0ms) == -1) {
    kill(pid, SIGKILL);
    waitExit(pid, 5s);
  }
}

bool serving() {
  int fd = connectTo(kPort);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string windowName(Display* d, Window w) {
  char* name = nullptr;
  std::string s;
  if (XFetchName(d, w, &name) && name) s = name;
  if (name) XFree(name);
  return s;
}

struct shot {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB
  double share(uint32_t colour, int tolerance) const {
    size_t n = 0;
    for (uint32_t p : rgb) {
      int dr = static_cast<int>((p >> 16) & 255) - static_cast<int>((colour >> 16) & 255);
      int dg = static_cast<int>((p >> 8) & 255) - static_cast<int>((colour >> 8) & 255);
      int db = static_cast<int>(p & 255) - static_cast<int>(colour & 255);
      if (std::abs(dr) <= tolerance && std::abs(dg) <= tolerance && std::abs(db) <= tolerance) ++n;
    }
    return rgb.empty() ? 0 : static_cast<double>(n) / rgb.size();
  }
};

bool savePNG(const shot& s, const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, s.w, s.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(s.w) * 3);
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      uint32_t p = s.rgb[static_cast<size_t>(y) * s.w + x];
      row[x * 3] = (p >> 16) & 255;
      row[x * 3 + 1] = (p >> 8) & 255;
      row[x * 3 + 2] = p & 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
  return true;
}

// One virtual X server for the whole binary, started through xvfb-run; its display and
// authority are handed to every program the tests start.
struct xServer {
  bool installed = false;
  pid_t pid = -1;
  pid_t inner = -1;
  std::string dir;
  Display* dpy = nullptr;
};
xServer gX;

class uiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gX.installed = onPath("xvfb-run");
    if (!gX.installed) return;
    gX.dir = makeTempDir();
    std::string info = gX.dir + "/display";
    std::string screen = "-screen 0 " + std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24 -nolisten tcp";
    // a display number of this process's own: xvfb-run's own choice races with tests side by side
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      std::string num = std::to_string(1000 + (getpid() * 7 + attempt * 4099 + 17) % 30000);
      const char* note = "echo \"$DISPLAY $XAUTHORITY $$\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600";
      gX.pid = spawnWith({"xvfb-run", "-n", num, "-s", screen, "sh", "-c", note, info}, {}, gX.dir + "/xvfb.out");
      // that number was taken when xvfb-run ends first
      waitUntil(10s, [&] { return (up = access(info.c_str(), F_OK) == 0) || waitExit(gX.pid, 0ms) != -1; });
    }
    if (!up) return;
    std::string disp, auth;
    std::istringstream(slurp(info)) >> disp >> auth >> gX.inner;
    setenv("DISPLAY", disp.c_str(), 1);
    setenv("XAUTHORITY", auth.c_str(), 1);
    gX.dpy = XOpenDisplay(nullptr);
    // a window that went away between two questions must not end the test binary
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  static void TearDownTestSuite() {
    if (gX.dpy) XCloseDisplay(gX.dpy);
    gX.dpy = nullptr;
    if (gX.pid > 0) {
      // ending the inner command lets xvfb-run stop its server
      kill(gX.inner > 0 ? gX.inner : gX.pid, SIGTERM);
      waitExit(gX.pid, 5s);
      stop(gX.pid);
    }
    if (!gX.dir.empty()) removeTree(gX.dir);
  }

  void SetUp() override {
    root = makeTempDir();
    dir = root + "/data";
    ASSERT_FALSE(serving()) << "port " << kPort << " is taken: run the tests through make test";
  }
  void TearDown() override {
    stop(a);
    stop(b);
    removeTree(root);
  }

  bool needX() {
    d = gX.dpy;
    return gX.installed;
  }

  pid_t startKivo(const std::string& out) {
    return spawnWith({KIVO_BINARY}, {{"KIVO_DIR", dir},
                                     {"XDG_DATA_HOME", root + "/share"},
                                     {"HOME", root},
                                     {"BROWSER", "true"},
                                     {"NO_AT_BRIDGE", "1"},
                                     {"WAYLAND_DISPLAY", ""}},
                      root + "/" + out);
  }

  // The program's top-level window, once it exists and is mapped.
  Window findWindow(const std::string& title = "Kivo") {
    Window found = 0;
    waitUntil(15s, [&] {
      Window r, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &kids, &n)) return false;
      for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes at;
        if (windowName(d, kids[i]) == title && XGetWindowAttributes(d, kids[i], &at) && at.map_state == IsViewable)
          found = kids[i];
      }
      if (kids) XFree(kids);
      return found != 0;
    });
    return found;
  }

  int mapState(Window w) {
    XWindowAttributes at{};
    XGetWindowAttributes(d, w, &at);
    return at.map_state;
  }

  shot capture(Window w) {
    shot s;
    XWindowAttributes at{};
    XGetWindowAttributes(d, w, &at);
    XImage* img = XGetImage(d, w, 0, 0, at.width, at.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.w = at.width;
    s.h = at.height;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) s.rgb.push_back(static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return s;
  }

  // Once the page has painted: its dark background and panels fill most of the window and the
  // laptop view's accent button ("Choose files") is on it. The last look lands in s.
  bool painted(Window w, shot& s) {
    return waitUntil(15s, [&] {
      s = capture(w);
      // the page follows the desktop's theme: its dark ground and accent, or its light ones
      return (s.share(0x181A1E, 0x18) > 0.7 && s.share(0x9A6BFF, 12) > 0.002) ||
             (s.share(0xF5F5F7, 0x18) > 0.7 && s.share(0x6636D9, 12) > 0.002);
    });
  }

  std::string key() { return slurp(dir + "/.kivo_key"); }

  // What the window manager's close button does.
  void closeWindow(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
  }

  Display* d = nullptr;
  std::string root, dir;
  pid_t a = -1, b = -1;
};

#define NEED_X()                                                                   \
  if (!needX()) GTEST_SKIP() << "xvfb-run (Debian package xvfb) is not installed"; \
  ASSERT_NE(d, nullptr) << "xvfb-run gave no display: " << slurp(gX.dir + "/xvfb.out")

}  // namespace

TEST_F(uiTest, windowShowsTheLaptopPage) {
  NEED_X();
  a = startKivo("a.out");
  Window w = findWindow();
  ASSERT_NE(w, 0u) << slurp(root + "/a.out");

  XWindowAttributes at{};
  ASSERT_TRUE(XGetWindowAttributes(d, w, &at));
  EXPECT_EQ(at.width, 980);
  EXPECT_EQ(at.height, 900);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, (kScreenW - 980) / 2);
  EXPECT_EQ(y, (kScreenH - 900) / 2);

  // the icon reaches the window manager: its first picture is 16 by 16, drawn by the program
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False), type;
  int format;
  unsigned long n = 0, rest;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, w, icon, 0, 2 + 16 * 16, False, XA_CARDINAL, &type, &format, &n, &rest, &data),
            Success);
  ASSERT_GE(n, 2u + 16 * 16);
  auto* v = reinterpret_cast<unsigned long*>(data);
  EXPECT_EQ(v[0], 16u);
  EXPECT_EQ(v[1], 16u);
  std::vector<uint8_t> want = drawIcon(16);
  size_t mid = (8 * 16 + 8);
  EXPECT_EQ((v[2 + mid] >> 24) & 255, want[mid * 4 + 3]);
  XFree(data);

  shot s;
  bool shown = painted(w, s);
  EXPECT_TRUE(savePNG(s, "ui-window.png"));
  EXPECT_TRUE(shown) << "see ui-window.png in the build folder; " << slurp(root + "/a.out");

  struct stat st{};
  EXPECT_EQ(stat((root + "/share/Kivo/WebView").c_str(), &st), 0) << "web view profile folder";
}

TEST_F(uiTest, minimisedWindowComesBackWhenAskedOrStartedAgain) {
  NEED_X();
  struct {
    const char* what;
    bool secondStart;
  } cases[] = {{"POST /api/show", false}, {"a second start", true}};
  a = startKivo("a.out");
  Window w = findWindow();
  ASSERT_NE(w, 0u) << slurp(root + "/a.out");
  ASSERT_TRUE(waitUntil(5s, serving));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // what a window manager does when the user minimises it
    XUnmapWindow(d, w);
    XSync(d, False);
    ASSERT_TRUE(waitUntil(5s, [&] { return mapState(w) == IsUnmapped; }));
    if (c.secondStart) {
      b = startKivo("b.out");
      EXPECT_EQ(waitExit(b, 5s), 0) << slurp(root + "/b.out");
    } else {
      reply r = call(kPort, "POST", "/api/show?k=" + key(), "", {{"Content-Type", "text/plain"}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_TRUE(waitUntil(5s, [&] { return mapState(w) == IsViewable; }));
    Window focus = 0;
    int revert;
    EXPECT_TRUE(waitUntil(5s, [&] {
      XGetInputFocus(d, &focus, &revert);
      return focus == w;
    })) << "focus is on " << focus;
  }
}

TEST_F(uiTest, closingTheWindowEndsTheProgram) {
  NEED_X();
  a = startKivo("a.out");
  Window w = findWindow();
  ASSERT_NE(w, 0u) << slurp(root + "/a.out");
  ASSERT_TRUE(waitUntil(5s, serving));
  closeWindow(w);
  EXPECT_EQ(waitExit(a, 5s), 0) << slurp(root + "/a.out");
  std::string log = slurp(dir + "/.kivo.log");
  EXPECT_NE(log.find(" window closed, Kivo off\n"), std::string::npos) << log;
  EXPECT_FALSE(serving());
}

namespace {

// The parent of a process, or -1.
pid_t parentOf(pid_t p) {
  std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// The page processes the program started (its descendants running WebKitWebProcess).
std::vector<pid_t> pageProcesses(pid_t program) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = std::stoi(n);
    // the program itself, not a sandbox wrapper that names it among its arguments
    std::string cmd = slurp("/proc/" + n + "/cmdline");
    std::string argv0 = cmd.substr(0, cmd.find('\0'));
    if (argv0.size() < 16 || argv0.compare(argv0.size() - 16, 16, "WebKitWebProcess") != 0) continue;
    for (pid_t up = parentOf(p), hops = 0; up > 1 && hops < 6; up = parentOf(up), ++hops) {
      if (up == program) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

}  // namespace

TEST_F(uiTest, aPageProcessThatDiesIsStartedAgain) {
  NEED_X();
  a = startKivo("a.out");
  Window w = findWindow();
  ASSERT_NE(w, 0u) << slurp(root + "/a.out");
  // a page process that dies while it is still starting is replaced by WebKit itself; this is
  // about one that served the page
  shot s;
  ASSERT_TRUE(painted(w, s)) << "the page never painted";
  std::vector<pid_t> first = pageProcesses(a);
  ASSERT_FALSE(first.empty()) << "no page process found";
  for (pid_t p : first) kill(p, SIGKILL);
  std::vector<pid_t> next;
  EXPECT_TRUE(waitUntil(10s, [&] {
    next = pageProcesses(a);
    return !next.empty() && std::find(first.begin(), first.end(), next.front()) == first.end();
  })) << "the page was not loaded again";
  std::string log = slurp(dir + "/.kivo.log");
  EXPECT_NE(log.find("web view ended, loading the page again"), std::string::npos) << log;
}

// The hooks: at once on the caller before the window, on the window's thread after, and never
// waiting for the window. Run in a child of its own, which ends without tearing GTK and WebKit down.
TEST_F(uiTest, hooksRunOnTheCallerUntilTheWindowThenOnItsThread) {
  NEED_X();
  enum : int { inlineOnCaller = 1, raiseWithoutWindow = 2, noWindow = 4, notOnWindowThread = 8, waited = 16 };
  std::string share = root + "/share";
  pid_t child = fork();
  if (child == 0) {
    int faults = 0;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    runOnUI([&] { ranOn = std::this_thread::get_id(); });
    if (ranOn != mainThread) faults |= inlineOnCaller;
    raiseWindow();
    if (windowHandle() != nullptr) faults |= raiseWithoutWindow;

    setenv("XDG_DATA_HOME", share.c_str(), 1);
    installDesktop();
    std::atomic<bool> posted{false}, sawPosted{false};
    std::thread::id queuedOn;
    std::thread helper([&] {
      // runUI cannot be left from outside: without a window the child is done for
      if (!waitUntil(15s, [] { return windowHandle() != nullptr; })) _exit(noWindow);
      runOnUI([&] {
        queuedOn = std::this_thread::get_id();
        sawPosted = waitUntil(5s, [&] { return posted.load(); });
        gtk_widget_destroy(static_cast<GtkWidget*>(windowHandle()));
      });
      posted = true;
    });
    runUI("about:blank");
    helper.join();
    if (queuedOn != mainThread) faults |= notOnWindowThread;
    if (!sawPosted) faults |= waited;
    _exit(faults);
  }
  int faults = waitExit(child, 30s);
  stop(child);
  EXPECT_EQ(faults & inlineOnCaller, 0) << "before the window, runOnUI ran elsewhere than on its caller";
  EXPECT_EQ(faults & raiseWithoutWindow, 0) << "a window handle before any window";
  EXPECT_EQ(faults & noWindow, 0) << "the window never came";
  EXPECT_EQ(faults & notOnWindowThread, 0) << "runOnUI ran off the window's thread";
  EXPECT_EQ(faults & waited, 0) << "runOnUI waited for the window's thread";
  EXPECT_EQ(faults, 0);
}

// The port is held by something that never answers: a warning the user must dismiss.
TEST_F(uiTest, portHeldByAStrangerShowsAWarningUntilDismissed) {
  NEED_X();
  int holder = holdPort(kPort);
  ASSERT_GE(holder, 0);
  a = startKivo("a.out");
  Window w = findWindow("Kivo can't start");
  ASSERT_NE(w, 0u) << slurp(root + "/a.out");
  Atom typeProp = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), type;
  int format;
  unsigned long n = 0, rest;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, w, typeProp, 0, 1, False, XA_ATOM, &type, &format, &n, &rest, &data), Success);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(*reinterpret_cast<Atom*>(data), XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False));
  XFree(data);
  EXPECT_EQ(waitExit(a, 0ms), -1) << "waits for the user";
  closeWindow(w);
  EXPECT_EQ(waitExit(a, 5s), 1);
  close(holder);
}

// No display at all: the page goes to the default browser and the program serves on.
TEST_F(uiTest, withoutADisplayTheBrowserShowsThePage) {
  std::string bin = root + "/bin";
  mkdir(bin.c_str(), 0755);
  spit(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + root + "/opened.tmp\"\nmv \"" + root +
                              "/opened.tmp\" \"" + root + "/opened\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  a = spawnWith({KIVO_BINARY}, {{"KIVO_DIR", dir}, {"PATH", path}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                root + "/a.out");
  ASSERT_TRUE(waitUntil(10s, [&] { return access((root + "/opened").c_str(), F_OK) == 0; })) << slurp(root + "/a.out");
  // the key goes to the browser in a file only its owner reads, never on the command line
  EXPECT_EQ(slurp(root + "/opened"), fileURL(dir + "/.open.html") + "\n");
  EXPECT_EQ(slurp(root + "/opened").find(key()), std::string::npos);
  EXPECT_EQ(slurp(dir + "/.open.html"), redirectPage("http://127.0.0.1:" + std::to_string(kPort) + "/?k=" + key()));
  EXPECT_EQ(modeOf(dir + "/.open.html"), 0600u);
  ASSERT_TRUE(waitUntil(5s, serving));
  reply r = call(kPort, "POST", "/api/show?k=" + key(), "", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 200) << "raising no window is harmless";
  EXPECT_EQ(waitExit(a, 0ms), -1) << "still serving";
  r = call(kPort, "POST", "/api/quit?k=" + key());
  EXPECT_EQ(waitExit(a, 3s), 0);
}

// A display, but no desktop module beside the program (or one that cannot load, or one an older
// program left behind): the program does what it does without a display, and its log says why
// there is no window.
TEST_F(uiTest, withoutTheDesktopModuleTheBrowserShowsThePage) {
  NEED_X();
  std::string lone = root + "/lone";
  mkdir(lone.c_str(), 0755);
  std::filesystem::copy_file(KIVO_BINARY, lone + "/kivo");
  chmod((lone + "/kivo").c_str(), 0755);
  struct beside {
    const char* what;
    const char* module;  // copied beside the program; null: nothing there
    std::string why;     // the reason the log gives
  } cases[] = {
      {"no module", nullptr, "kivo-desktop.so"},
      {"a module that is no library", "", "kivo-desktop.so"},
      {"a module of an older version", KIVO_STALE_MODULE,
       std::string("kivo-desktop.so is of Kivo 2.2.9, not ") + kVersion},
  };
  for (const beside& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(lone + "/kivo-desktop.so");
    if (c.module && !*c.module) spit(lone + "/kivo-desktop.so", "not a library");
    if (c.module && *c.module) std::filesystem::copy_file(c.module, lone + "/kivo-desktop.so");
    std::string bin = root + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string opened = root + "/opened";
    unlink(opened.c_str());
    spit(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened + ".tmp\"\nmv \"" + opened + ".tmp\" \"" +
                                opened + "\"\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    a = spawnWith({lone + "/kivo"}, {{"KIVO_DIR", dir}, {"PATH", path}, {"XDG_DATA_HOME", root + "/share"},
                                     {"HOME", root}, {"WAYLAND_DISPLAY", ""}},
                  root + "/a.out");
    ASSERT_TRUE(waitUntil(10s, [&] { return access(opened.c_str(), F_OK) == 0; })) << slurp(root + "/a.out");
    EXPECT_EQ(slurp(opened), fileURL(dir + "/.open.html") + "\n");
    EXPECT_NE(slurp(dir + "/.open.html").find("/?k=" + key()), std::string::npos);
    ASSERT_TRUE(waitUntil(5s, serving));
    std::string log = slurp(dir + "/.kivo.log");
    EXPECT_NE(log.find("no window, the desktop did not load: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    call(kPort, "POST", "/api/quit?k=" + key());
    EXPECT_EQ(waitExit(a, 3s), 0);
    unlink((dir + "/.kivo.log").c_str());
  }
}
