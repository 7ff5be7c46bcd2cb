#include "program/routes.h"

#include "api/clip.h"
#include "base/globals.h"
#include "api/discovery.h"
#include "api/download.h"
#include "api/folders.h"
#include "api/wifilink.h"
#include "api/list.h"
#include "api/nets.h"
#include "api/optimise.h"
#include "api/page.h"
#include "api/pairing.h"
#include "stores/phones.h"
#include "api/pick.h"
#include "http/reply.h"
#include "stores/sending.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "api/speed.h"
#include "desktop/ui.h"
#include "api/update.h"
#include "api/upload.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivo {

void (*gQuit)(int status) = [](int status) { std::_Exit(status); };

namespace {

const char* const kKeyMissingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Kivo</title></head>"
    "<body style=\"background:#0E0F11;color:#ECEDEE;font:16px system-ui,sans-serif;display:grid;"
    "place-items:center;min-height:90vh;text-align:center;padding:20px\">"
    "<div><h2 style=\"margin:0 0 8px\">Kivo</h2>"
    "<p style=\"color:#8B9099\">This link is missing its key.<br>Scan the QR code on your laptop again.</p>"
    "</div></body></html>";

void handleShow(request&, response& w) {
  raiseWindow();
  writeBody(w, "ok");
}

void handleQuit(request&, response& w) {
  writeBody(w, "bye");
  flushBody(w);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gQuit(0);
  }).detach();
}

// ---- the route table ----

struct route {
  std::string path;
  guard g;
  handlerFn h;
};

std::vector<route> gRoutes;

void handle(std::string path, guard g, handlerFn h) { gRoutes.push_back({std::move(path), g, std::move(h)}); }

// Exact paths match only themselves; a path ending in "/" matches everything below it, the
// longest such prefix winning, so "/" takes whatever nothing else names.
const route* match(const std::string& path) {
  const route* best = nullptr;
  for (auto const& rt : gRoutes) {
    if (rt.path.back() != '/') {
      if (rt.path == path) return &rt;
    } else if (path.compare(0, rt.path.size(), rt.path) == 0) {
      if (!best || rt.path.size() > best->path.size()) best = &rt;
    }
  }
  return best;
}

void dispatch(request& r, response& w) {
  const route* rt = match(r.path);
  if (!rt) {
    httpError(w, 404, "404 page not found");
    return;
  }
  if (rt->g == guard::laptop && (!isHost(r) || r.method != "POST")) {
    httpError(w, 403, "Forbidden");
    return;
  }
  if (rt->g != guard::none) {
    if (!authed(r)) {
      w.status = 403;
      setHeader(w, "Content-Type", "text/html; charset=utf-8");
      writeBody(w, kKeyMissingPage);
      return;
    }
    notePhone(r);
  }
  rt->h(r, w);
}

}  // namespace

handlerFn buildRoutes() {
  gRoutes.clear();
  handle("/font.woff2", guard::none, handleFont);
  handle("/ping", guard::none, handlePing);
  handle("/", guard::key, handlePage);
  handle("/api/list", guard::key, handleList);
  handle("/api/nets", guard::key, handleNets);
  handle("/api/qr", guard::key, handleQR);
  handle("/f/", guard::key, handleDownload);
  handle("/api/init", guard::key, handleInit);
  handle("/api/chunk", guard::key, handleChunk);
  handle("/api/done", guard::key, handleDone);
  handle("/api/abort", guard::key, handleAbort);
  handle("/api/pair", guard::none, handlePair);
  handle("/api/info", guard::key, handleInfo);
  handle("/api/link", guard::key, handleLink);
  handle("/api/speed", guard::key, handleSpeed);
  handle("/api/optimise", guard::laptop, handleOptimise);
  handle("/api/optimise/status", guard::key, handleOptimiseStatus);
  handle("/api/open", guard::laptop, handleOpen);
  handle("/api/status", guard::key, handleStatus);
  handle("/api/folder", guard::key, handleFolder);
  handle("/api/upstatus", guard::key, handleUpStatus);
  handle("/api/clip", guard::key, handleClip);
  handle("/api/stats", guard::key, handleStats);
  handle("/api/settings", guard::key, handleSettings);
  handle("/api/update", guard::key, handleUpdate);
  handle("/api/update/apply", guard::laptop, handleUpdateApply);
  handle("/api/pickfolder", guard::laptop, handlePickFolder);
  handle("/app.apk", guard::none, handleAppPackage);
  handle("/api/app", guard::none, handleAppVersion);
  handle("/api/clear", guard::key, handleClear);
  handle("/api/stop", guard::laptop, handleStop);
  handle("/api/openfile", guard::laptop, handleOpenFile);
  handle("/api/pick", guard::laptop, handlePick);
  handle("/api/share", guard::laptop, handleShare);
  handle("/api/unshare", guard::laptop, handleUnshare);
  handle("/api/show", guard::laptop, handleShow);
  handle("/api/quit", guard::laptop, handleQuit);
  return dispatch;
}

}  // namespace kivo
