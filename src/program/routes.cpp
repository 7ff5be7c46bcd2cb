/*
 * Holds the server's single route table and the dispatcher that every request passes through.
 * buildRoutes fills the table and returns dispatch. dispatch judges the Host and origin headers
 * against the laptop's own names, finds the route by exact path or longest prefix, applies that
 * route's guard and calls its handler. The laptop's names are cached under a mutex and reread from
 * the interface list only when a request names an unknown host. The table is read without a lock,
 * so it must be fully built before the first request is dispatched.
 */
#include "program/routes.h"

#include "api/clip.h"
#include "api/discovery.h"
#include "api/download.h"
#include "api/folders.h"
#include "api/list.h"
#include "api/nets.h"
#include "api/optimise.h"
#include "api/firewall.h"
#include "api/page.h"
#include "api/pairing.h"
#include "api/pick.h"
#include "api/quit.h"
#include "api/refusals.h"
#include "api/settings.h"
#include "api/share.h"
#include "api/show.h"
#include "api/speed.h"
#include "api/status.h"
#include "api/stop.h"
#include "api/update.h"
#include "api/upload.h"
#include "api/wifilink.h"
#include "api/zip.h"
#include "base/globals.h"
#include "http/origin.h"
#include "http/reply.h"
#include "platform/sockets.h"
#include "stores/phones.h"

#include <chrono>
#include <mutex>

namespace kivo {

namespace {

// ---- the route table ----

struct route {
  // The path as registered: one ending in "/" is a prefix route (see match), and any other path
  // must match exactly.
  std::string path;
  guard g;
  handlerFn h;
};

std::vector<route> gRoutes;

// Routes are appended in call order; for a duplicated exact path, match finds the first
// registration.
void handle(std::string path, guard g, handlerFn h) { gRoutes.push_back({std::move(path), g, std::move(h)}); }

// Exact paths match only themselves; a path ending in "/" matches everything below it, the
// longest such prefix winning, so "/" takes whatever nothing else names.
const route* match(const std::string& path) {
  const route* best = nullptr;
  for (auto const& rt : gRoutes) {
    if (rt.path.back() != '/') {
      if (rt.path == path) return &rt;
    } else if (path.compare(0, rt.path.size(), rt.path) == 0) {
      // The strict '>' keeps the earlier of two prefixes of equal length. Example: for "/f/a.txt"
      // both "/" and "/f/" match, and "/f/" (3 characters) beats "/" (1); "/api/nothing" falls to
      // "/" and so to handlePage.
      if (!best || rt.path.size() > best->path.size()) best = &rt;
    }
  }
  // With "/" registered, any path beginning with "/" finds at least that, so nullptr comes back
  // only for paths that do not start with "/".
  return best;
}

// ---- the names this laptop answers to ----

std::mutex gNamesMu;
ownNames gNames;
// A default-constructed time point marks the cache as never filled.
std::chrono::steady_clock::time_point gNamesRead;

// The laptop's addresses change (another network, a new lease): an unknown name looks again,
// at most every two seconds, so that a flood of them costs no more than that.
ownNames ownNamesNow(bool fresh) {
  std::lock_guard lk(gNamesMu);
  auto now = std::chrono::steady_clock::now();
  bool never = gNamesRead == std::chrono::steady_clock::time_point();
  // A non-fresh call reads the cache unless it was never filled; a fresh call rebuilds it only
  // when two seconds have passed since the last read, and otherwise gets the same cached names.
  if (never || (fresh && now - gNamesRead >= std::chrono::seconds(2))) {
    gNames.hostName = gName;
    gNames.addresses.clear();
    for (auto const& i : listInterfaces())
      for (auto const& a : i.addrs) gNames.addresses.push_back(a.ip);
    gNamesRead = now;
  }
  // A copy is returned, so callers can set port on it without touching the cache.
  return gNames;
}

std::optional<std::string_view> headerValue(const request& r, std::string_view name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  // The view points into the request's header storage and is valid only while r lives.
  return std::string_view(it->value().data(), it->value().size());
}

originVerdict judgeRequest(const request& r) {
  originHeaders h{r.method, headerValue(r, "Host"), headerValue(r, "Origin"), headerValue(r, "Sec-Fetch-Site"),
                  headerValue(r, "Sec-Fetch-Mode")};
  // The cached names are tried first; only an unknownHost verdict pays for a fresh interface read
  // and a second judgement.
  ownNames names = ownNamesNow(false);
  // The cache carries no port, so each request adds the port it actually arrived on.
  names.port = r.localPort;
  originVerdict v = judgeOrigin(h, names);
  if (v != originVerdict::unknownHost) return v;
  names = ownNamesNow(true);
  names.port = r.localPort;
  return judgeOrigin(h, names);
}

void dispatch(request& r, response& w) {
  // before any route, public ones included: a rebound name must not even learn that Kivo is here
  switch (judgeRequest(r)) {
    case originVerdict::unknownHost:
      return httpError(w, 421, "Misdirected Request: this laptop does not answer to that name");
    case originVerdict::foreignPage:
      return httpError(w, 403, "Forbidden: the request came from another web page");
    case originVerdict::pass:
      break;
  }
  const route* rt = match(r.path);
  if (!rt) return handleNotFound(r, w);
  // A laptop route needs a loopback peer and POST, and then still needs the key below, because its
  // guard is not none.
  if (rt->g == guard::laptop && (!isHost(r) || r.method != "POST")) return handleForbidden(r, w);
  if (rt->g != guard::none) {
    if (!authed(r)) return handleKeyMissing(r, w);
    // Key routes and laptop routes both record the phone, and only after the key has passed.
    notePhone(r);
  }
  rt->h(r, w);
}

}  // namespace

handlerFn buildRoutes() {
  // Clearing first means a second call rebuilds the table instead of duplicating every entry.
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
  handle("/api/put", guard::key, handlePut);
  handle("/api/abort", guard::key, handleAbort);
  handle("/api/pair", guard::none, handlePair);
  handle("/api/info", guard::key, handleInfo);
  handle("/api/link", guard::key, handleLink);
  handle("/api/firewall", guard::key, handleFirewall);
  handle("/api/speed", guard::key, handleSpeed);
  handle("/api/optimise", guard::laptop, handleOptimise);
  handle("/api/optimise/status", guard::key, handleOptimiseStatus);
  handle("/api/open", guard::laptop, handleOpen);
  handle("/api/status", guard::key, handleStatus);
  handle("/api/phones", guard::key, handlePhones);
  handle("/api/me", guard::key, handleMe);
  handle("/api/folder", guard::key, handleFolder);
  handle("/zip/", guard::key, handleZip);
  handle("/api/zip", guard::key, handleZipSelection);
  handle("/api/upstatus", guard::key, handleUpStatus);
  handle("/api/clip", guard::key, handleClip);
  handle("/api/stats", guard::key, handleStats);
  handle("/api/settings", guard::key, handleSettings);
  handle("/api/settings/folder", guard::laptop, handlePickReceiveFolder);
  handle("/api/quit/question", guard::laptop, handleQuitQuestion);
  handle("/api/update", guard::key, handleUpdate);
  handle("/api/update/apply", guard::laptop, handleUpdateApply);
  handle("/api/update/check", guard::laptop, handleUpdateCheck);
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
  handle("/api/disconnect", guard::laptop, handleDisconnect);
  return dispatch;
}

}  // namespace kivo
