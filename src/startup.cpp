/*
 * Starts the program on Linux. It settles the data folder and loads the stores, then either takes
 * the port and serves or, when the port is taken, hands its paths over HTTP to the instance that
 * holds it. The token must be loaded before handOff, because its requests carry it. Once it holds
 * the port, it builds the routes, starts discovery and the background threads, serves on a
 * detached thread and runs the window.
 */
#include "startup.h"

#include "clip.h"
#include "core.h"
#include "desktop.h"
#include "discovery.h"
#include "identity.h"
#include "log.h"
#include "nets.h"
#include "page.h"
#include "pairing.h"
#include "pick.h"
#include "push.h"
#include "received.h"
#include "routes.h"
#include "settings.h"
#include "shared.h"
#include "speed.h"
#include "sys.h"
#include "ui.h"
#include "update.h"
#include "upload.h"
#include "hidden.h"

#include <curl/curl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

void makeDirs(const std::string& path) {
  // Starting at 1 skips an empty prefix for an absolute path. "/home/a/Kivo" makes /home, /home/a
  // and /home/a/Kivo; mkdir failures, such as for folders that already exist, are ignored.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

std::string dataFolder() {
  const char* dir = getenv("KIVO_DIR");
  if (dir && *dir) return dir;
  std::string home;
  if (const char* h = getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // The order is KIVO_DIR, then HOME, then the password entry; when none gives a home, "Kivo" is
  // taken relative to the working folder.
  return home.empty() ? "Kivo" : home + "/Kivo";
}

// Claims every byte so that curl carries on; the answer body is thrown away.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// One POST to the running instance; true when any HTTP answer came back.
bool postLocal(const std::string& path, const std::string& contentType, const std::string& body) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(kPort) + path + "?k=" + gKey;
  curl_slist* hdrs = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for the
  // reply to it.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No proxy is used for any host, so proxy settings in the environment cannot divert the local
  // request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  // CURLE_OK also covers error statuses such as 403, because curl is not told to fail on them; any
  // answer shows an instance is there.
  return rc == CURLE_OK;
}

// Hands the paths to the instance that holds the port. False when it gave no HTTP answer.
bool handOff(std::vector<std::string> paths) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The running instance has a working folder of its own: a relative path must not reach it as is.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) {
    for (auto& p : paths)
      if (!p.empty() && p.front() != '/') p = std::string(cwd) + "/" + p;
  }
  // Whether the share succeeded does not decide the outcome; only the answer to /api/show does.
  if (!paths.empty()) postLocal("/api/share", "application/json", jsonText(json(paths)));
  return postLocal("/api/show", "text/plain", "");
}

}  // namespace

int kivoMain(int argc, char** argv) {
  installDesktop();
  signal(SIGPIPE, SIG_IGN);
  gName = hostName();
  gCode = drawPairCode();
  drawSpeedBuffer();

  gDataDir = dataFolder();
  makeDirs(gDataDir);
  cleanupParts();
  installCrashHandlers();
  openLogs(gDataDir);
  gKey = loadToken();
  gID = loadID();
  loadShared();
  loadPush();
  loadReceived();
  loadHidden();
  loadSettings();
  loadStats();
  cleanupOldExe();

  bool afterUpdate = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--after-update") == 0) {
      afterUpdate = true;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  loadPage();

  std::string err;
  int lfd = listenTCP("0.0.0.0", kPort, &err);
  // After an update the previous process may still hold the port, so there are up to 40 more tries
  // 250 ms apart, about 10 seconds in all.
  for (int tries = 1; lfd < 0 && afterUpdate && tries < 41; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lfd = listenTCP("0.0.0.0", kPort, &err);
  }
  if (lfd < 0) {
    if (handOff(paths)) return 0;
    alert("Kivo can't start", "Port " + std::to_string(kPort) + " is being used by another program.");
    return 1;
  }

  handlerFn routes = buildRoutes();
  startDiscovery();
  if (!paths.empty()) markPush(addShared(paths));
  std::thread(installSendTo).detach();
  std::thread(watchClipboard).detach();
  std::thread(updateLoop).detach();
  std::thread(cleanupUploads).detach();
  logf("Kivo %s started, folder %s", kVersion, gDataDir.c_str());
  printPairing();

  std::thread([lfd, routes] {
    std::string why = serveHTTP(lfd, routes);
    logf("%s", why.c_str());
    // If serveHTTP ever returns, the process ends at once with status 1.
    _exit(1);
  }).detach();

  runUI("http://localhost:" + std::to_string(kPort) + "/?k=" + gKey);
  logf("window closed, Kivo off");
  return 0;
}
