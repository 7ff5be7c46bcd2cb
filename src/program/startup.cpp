#include "program/startup.h"

#include "api/clip.h"
#include "base/globals.h"
#include "platform/crash.h"
#include "desktop/hooks.h"
#include "desktop/load.h"
#include "api/discovery.h"
#include "platform/fetch.h"
#include "platform/files.h"
#include "stores/identity.h"
#include "stores/load.h"
#include "base/log.h"
#include "platform/machine.h"
#include "api/nets.h"
#include "api/page.h"
#include "api/pairing.h"
#include "api/pick.h"
#include "stores/push.h"
#include "program/routes.h"
#include "http/server.h"
#include "stores/shared.h"
#include "base/jsonfile.h"
#include "platform/shell.h"
#include "desktop/ui.h"
#include "stores/uploads.h"
#include "api/update.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kivo {

namespace {

std::string dataFolder() {
  std::string dir = envValue("KIVO_DIR");
  if (!dir.empty()) return dir;
  std::string home = homeFolder();
  return home.empty() ? "Kivo" : home + "/Kivo";
}

// One POST to the running instance; true when any HTTP answer came back.
bool postLocal(const std::string& path, const std::string& contentType, const std::string& body) {
  std::string url = "http://127.0.0.1:" + std::to_string(kPort) + path + "?k=" + deviceKey();
  return httpPost(url, contentType, body, 2000).complete;
}

// Hands the paths to the instance that holds the port. False when it gave no HTTP answer.
bool handOff(std::vector<std::string> paths) {
  for (auto& p : paths) p = absolutePath(p);
  if (!paths.empty()) postLocal("/api/share", "application/json", jsonText(json(paths)));
  return postLocal("/api/show", "text/plain", "");
}

}  // namespace

int kivoMain(int argc, char** argv) {
  std::string noDesktop;
  loadDesktop(&noDesktop);
  ignoreBrokenPipes();
  gName = hostName();
  setPairCode(drawPairCode());

  gDataDir = dataFolder();
  makeDirs(gDataDir);
  installCrashHandlers();
  openLogs(gDataDir);
  if (!noDesktop.empty()) logLine("no window, the desktop did not load: %s", noDesktop.c_str());
  setDeviceKey(loadDeviceKey());
  gID = loadID();
  loadStores();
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
  osSocket lfd = listenTCP("0.0.0.0", kPort, &err);
  for (int tries = 1; lfd < 0 && afterUpdate && tries < 41; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lfd = listenTCP("0.0.0.0", kPort, &err);
  }
  if (lfd < 0) {
    if (handOff(paths)) return 0;
    alert("Kivo can't start", "Port " + std::to_string(kPort) + " is being used by another program.");
    return 1;
  }

  // Only now is this the one instance that writes the stores and receives: a start that hands
  // over must not take a temporary from under the running instance's write, nor the partial file
  // of an upload it is receiving.
  removeLeftoverTemporaries(gDataDir);
  cleanupParts();
  handlerFn routes = buildRoutes();
  if (!paths.empty()) markPush(addShared(paths));
  logLine("Kivo %s started, folder %s", kVersion, gDataDir.c_str());

  // Serving starts before the rest: a phone (or the window) waiting for the port need not wait
  // for the discovery beacon, the background tasks or the terminal's QR code, none of which an
  // answer depends on.
  std::thread([lfd, routes] {
    std::string why = serveHTTP(lfd, routes);
    logLine("%s", why.c_str());
    std::_Exit(1);
  }).detach();

  startDiscovery();
  std::thread(installSendTo).detach();
  std::thread(watchClipboard).detach();
  std::thread(updateLoop).detach();
  std::thread(cleanupUploads).detach();
  printPairing();

  runUI("http://localhost:" + std::to_string(kPort) + "/?k=" + deviceKey());
  logLine("window closed, Kivo off");
  return 0;
}

}  // namespace kivo
