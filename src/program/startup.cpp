#include "program/startup.h"

#include "api/clip.h"
#include "base/globals.h"
#include "platform/crash.h"
#include "desktop/hooks.h"
#include "desktop/load.h"
#include "api/discovery.h"
#include "api/firewall.h"
#include "platform/fetch.h"
#include "platform/foreground.h"
#include "platform/files.h"
#include "stores/identity.h"
#include "stores/load.h"
#include "base/log.h"
#include "platform/machine.h"
#include "api/nets.h"
#include "api/page.h"
#include "api/pairing.h"
#include "api/pick.h"
#include "api/settings.h"
#include "stores/push.h"
#include "program/handoff.h"
#include "program/routes.h"
#include "platform/portholder.h"
#include "http/server.h"
#include "stores/shared.h"
#include "base/jsonfile.h"
#include "platform/shell.h"
#include "desktop/ui.h"
#include "stores/uploads.h"
#include "api/update.h"

#include <chrono>
#include <cstdio>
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
  applySettings();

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
  bool denied = false;
  osSocket lfd = listenTCP("0.0.0.0", kPort, &err, &denied);
  for (int tries = 1; lfd < 0 && afterUpdate && tries < 41; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lfd = listenTCP("0.0.0.0", kPort, &err, &denied);
  }
  if (lfd < 0) {
    std::string said;
    bool answered = false;
    if (handOff(paths, &said, &answered)) {
      std::printf("%s\n", said.c_str());
      return 0;
    }
    alert("Kivo can't start", cantStartText(kPort, portHolder(kPort), denied, answered));
    return 1;
  }

  // Only now is this the one instance that writes the stores and receives: a start that hands
  // over must not take a temporary from under the running instance's write, nor the partial file
  // of an upload it is receiving.
  removeLeftoverTemporaries(gDataDir);
  // Partial files the upload journal vouches for are kept, and their uploads go on. Flushing each
  // partial file before the journal names its bytes would hold through a power cut too, but costs
  // a quarter of the upload rate on a fast disk; a killed process leaves its writes in the page
  // cache, which is what a crash or a restart meets. KIVO_UPLOAD_SYNC=1 turns the flush on. (On
  // Windows the flush is FlushFileBuffers, which also empties the drive's write cache: dearer still.)
  setJournalSync(envValue("KIVO_UPLOAD_SYNC") == "1");
  cleanupParts();
  // After an update the previous program is removed only now that this one serves in its place:
  // until then it may still have to be put back (swapAndRestart), and on Windows it cannot be
  // deleted while it runs anyway.
  cleanupOldExe();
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
  logFirewallAtStart();
  std::thread(installSendTo).detach();
  std::thread(watchClipboard).detach();
  std::thread(updateLoop).detach();
  std::thread(cleanupUploads).detach();
  printPairing();

  // the server listens on IPv4 only, and "localhost" may resolve to ::1 first
  runUI("http://127.0.0.1:" + std::to_string(kPort) + "/?k=" + deviceKey());
  logLine("window closed, Kivo off");
  return 0;
}

}  // namespace kivo
