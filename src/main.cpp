/*
 * Starts the program and routes its HTTP requests. kivoMain prepares the data folder, logs, key
 * and saved state in order, then binds the port. When the port is held, it hands its arguments to
 * the instance already answering there and leaves. Otherwise it builds the route table, starts the
 * background threads and a detached serving thread, and blocks in the window until it closes.
 * Every request goes through dispatch, which picks a route by exact path or longest prefix and
 * applies that route's guard before the handler runs.
 */
#include "main.h"

#include "activity.h"
#include "clip.h"
#include "core.h"
#include "discovery.h"
#include "download.h"
#include "features.h"
#include "folders.h"
#include "hidden.h"
#include "log.h"
#include "nets.h"
#include "page.h"
#include "pick.h"
#include "push.h"
#include "received.h"
#include "sending.h"
#include "settings.h"
#include "speed.h"
#include "shared.h"
#include "sys.h"
#include "ui.h"
#include "upload.h"
#include "list.h"
#include "link.h"
#include "optimise.h"
#include "update.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// Run by the quit endpoint after its reply. This default ends the process at once through _exit,
// running no destructors or atexit handlers and flushing no stdio buffers.
void (*gQuit)(int status) = [](int status) { _exit(status); };

// ---- guards ----

bool authed(const request& r) {
  // The query value wins over the cookie: a present but wrong query key fails even when the cookie
  // holds the right one.
  std::string k = query(r, "k");
  if (k.empty()) k = cookie(r, "kivo");
  if (k.empty() || k.size() != gKey.size()) return false;
  // The XOR of each byte pair is ORed in, so diff stays zero only when every byte matches, and the
  // loop always runs the full length whatever the first mismatch.
  unsigned char diff = 0;
  for (size_t i = 0; i < k.size(); ++i) diff |= static_cast<unsigned char>(k[i] ^ gKey[i]);
  return diff == 0;
}

bool isLoopbackPeer(std::string_view addr) {
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // A bracket must be closed and followed directly by a colon and the port.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 of an IPv4-mapped address hold the IPv4 address, so byte 12 is its first octet.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

bool isHost(const request& r) { return isLoopbackPeer(r.remoteAddr); }

// ---- replies ----

namespace {

// Shared tail of both writeJSON overloads, so both answers carry the same headers and the trailing
// line feed. no-store keeps clients from reusing an old list or status.
void writeJSONText(response& w, std::string text) {
  setHeader(w, "Content-Type", "application/json");
  setHeader(w, "Cache-Control", "no-store");
  text += '\n';
  write(w, text);
}

}  // namespace

void writeJSON(response& w, const json& v) { writeJSONText(w, jsonText(v)); }
void writeJSON(response& w, const ojson& v) { writeJSONText(w, jsonText(v)); }

// Sent by dispatch with status 403 when a guarded route is reached without a valid key.
const char* const kKeyMissingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Kivo</title></head>"
    "<body style=\"background:#0E0F11;color:#ECEDEE;font:16px system-ui,sans-serif;display:grid;"
    "place-items:center;min-height:90vh;text-align:center;padding:20px\">"
    "<div><h2 style=\"margin:0 0 8px\">Kivo</h2>"
    "<p style=\"color:#8B9099\">This link is missing its key.<br>Scan the QR code on your laptop again.</p>"
    "</div></body></html>";

// ---- key and identity ----

std::string randHex(int n) {
  // Throws rather than returning anything when OpenSSL cannot supply random bytes. Each byte gives
  // two digits, high nibble first: bytes 0xAB 0x05 give "ab05".
  std::string bytes(static_cast<size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1)
    throw std::runtime_error("no random bytes");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes, 24 bits, becomes four 6-bit indexes into tab, high bits first.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    out += tab[(v >> 6) & 63];
    out += tab[v & 63];
  }
  // One leftover byte gives two characters and two give three, with no '=' padding: 4 bytes give 4
  // + 2 = 6 characters.
  size_t rest = bytes.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += tab[v >> 18];
    out += tab[(v >> 12) & 63];
    if (rest == 2) out += tab[(v >> 6) & 63];
  }
  return out;
}

std::string loadValueFile(const std::string& name, std::string (*make)()) {
  std::string text;
  if (readFile(dataPath(name), &text)) {
    const char* ws = " \t\n\r\f\v";
    // A file of only whitespace leaves b at npos and is treated like a missing one.
    size_t b = text.find_first_not_of(ws);
    if (b != std::string::npos) {
      size_t e = text.find_last_not_of(ws);
      std::string v = text.substr(b, e - b + 1);
      // Shorter values are dropped, and the fresh value made below overwrites the file.
      if (v.size() >= 8) return v;
    }
  }
  std::string v = make();
  // Mode 0600 lets only the owner read the stored value.
  writeFileAtomic(dataPath(name), v, 0600);
  return v;
}

std::string loadToken() {
  return loadValueFile(".kivo_key", [] {
    // Nine random bytes encode to exactly twelve base64url characters, above the eight that
    // loadValueFile needs to keep a stored key.
    unsigned char b[9];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    return base64url(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  });
}

// ---- page and small endpoints ----

namespace {

void handleShow(request&, response& w) {
  // Used by a second start through handOff to bring this instance forward.
  raiseWindow();
  write(w, "ok");
}

void handleQuit(request&, response& w) {
  write(w, "bye");
  // Flushed first so the client receives "bye" before the process goes away.
  flush(w);
  // The exit runs on a detached thread 300 ms later, so this handler returns and the reply can
  // finish first.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gQuit(0);
  }).detach();
}

// ---- the route table ----

struct route {
  // Exact path, or a prefix when it ends in "/"; never empty, since match reads its last
  // character.
  std::string path;
  guard g;
  handlerFn h;
};

// Filled by buildRoutes and read by dispatch without a lock, so it must be complete before serving
// starts, as kivoMain ensures by building it before the serving thread.
std::vector<route> gRoutes;

void handle(std::string path, guard g, handlerFn h) { gRoutes.push_back({std::move(path), g, std::move(h)}); }

// Exact paths match only themselves; a path ending in "/" matches everything below it, the
// longest such prefix winning, so "/" takes whatever nothing else names.
const route* match(const std::string& path) {
  const route* best = nullptr;
  for (auto const& rt : gRoutes) {
    // An exact match returns at once; a prefix is only a candidate. With "/f/" and "/" both
    // present, "/f/a.jpg" goes to "/f/" (3 characters beat 1), and "/api/nope" falls to "/".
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
  // Laptop routes need a loopback peer and POST here, then fall through to the key check below, so
  // they need all three.
  if (rt->g == guard::laptop && (!isHost(r) || r.method != "POST")) {
    httpError(w, 403, "Forbidden");
    return;
  }
  // Both key and laptop routes need the key. A failure gets kKeyMissingPage as HTML, not a plain
  // error text.
  if (rt->g != guard::none) {
    if (!authed(r)) {
      w.status = 403;
      setHeader(w, "Content-Type", "text/html; charset=utf-8");
      write(w, kKeyMissingPage);
      return;
    }
    // Runs only after the key is accepted, for every guarded route, including requests from the
    // laptop itself.
    notePhone(r);
  }
  rt->h(r, w);
}

}  // namespace

handlerFn buildRoutes() {
  // Cleared first so building twice leaves no duplicates; with duplicates the first exact match
  // would win.
  gRoutes.clear();
  handle("/font.woff2", guard::none, handleFont);
  handle("/ping", guard::none, handlePing);
  // The catch-all: any path no other route names reaches the page handler, behind the key.
  handle("/", guard::key, handlePage);
  handle("/api/list", guard::key, handleList);
  handle("/api/nets", guard::key, handleNets);
  handle("/api/qr", guard::key, handleQR);
  handle("/f/", guard::key, handleDownload);
  handle("/api/init", guard::key, handleInit);
  handle("/api/chunk", guard::key, handleChunk);
  handle("/api/done", guard::key, handleDone);
  handle("/api/abort", guard::key, handleAbort);
  // Open to anyone: no key is asked, and dispatch skips notePhone for it.
  handle("/api/pair", guard::none, handlePair);
  handle("/api/info", guard::key, handleInfo);
  handle("/api/link", guard::key, handleLink);
  handle("/api/speed", guard::key, handleSpeed);
  handle("/api/optimise", guard::laptop, handleBoost);
  handle("/api/optimise/status", guard::key, handleBoostStatus);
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
  // The returned dispatch reads gRoutes on every request rather than a copy of it.
  return dispatch;
}

// ---- start-up ----

namespace {

void makeDirs(const std::string& path) {
  // Creates each ancestor in turn, then the folder itself: "/home/a/Kivo" makes "/home", "/home/a"
  // and "/home/a/Kivo". Starting at 1 skips the empty prefix before a leading slash. mkdir results
  // are not checked, so existing folders pass silently.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

std::string dataFolder() {
  // KIVO_DIR wins, then HOME, then the user's passwd entry; with none of them the folder is "Kivo"
  // relative to the working folder.
  const char* dir = getenv("KIVO_DIR");
  if (dir && *dir) return dir;
  std::string home;
  if (const char* h = getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home.empty() ? "Kivo" : home + "/Kivo";
}

// curl write callback: claiming every byte lets the transfer finish while the reply body is
// dropped; returning less would make curl stop with an error.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// One POST to the running instance; true when any HTTP answer came back.
bool postLocal(const std::string& path, const std::string& contentType, const std::string& body) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  // The local key travels in the query, which authed checks ahead of any cookie.
  std::string url = "http://127.0.0.1:" + std::to_string(kPort) + path + "?k=" + gKey;
  curl_slist* hdrs = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for the
  // server's go-ahead before the body.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  // NOSIGNAL keeps curl from using signals for its timeout in this threaded process; NOPROXY "*"
  // keeps proxy settings in the environment from catching a loopback request.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return rc == CURLE_OK;
}

// Hands the paths to the instance that holds the port. False when it gave no HTTP answer.
bool handOff(std::vector<std::string> paths) {
  // Must come before the first curl_easy_init in this process.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The running instance has a working folder of its own: a relative path must not reach it as is.
  char cwd[4096];
  // When getcwd fails, the paths are sent as given.
  if (getcwd(cwd, sizeof cwd)) {
    for (auto& p : paths)
      if (!p.empty() && p.front() != '/') p = std::string(cwd) + "/" + p;
  }
  // The share answer is not checked; only the show request decides the result.
  if (!paths.empty()) postLocal("/api/share", "application/json", jsonText(json(paths)));
  return postLocal("/api/show", "text/plain", "");
}

}  // namespace

int kivoMain(int argc, char** argv) {
  // Ignored so that a write to a socket the peer already closed returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  gName = hostName();
  gCode = drawPairCode();
  drawSpeedBuffer();

  // The data folder comes first: the logs, the key and every load below read or write inside
  // gDataDir.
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
  // "--after-update" may appear anywhere; every other argument is a path to share.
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
  // Only after an update: up to 40 more tries 250 ms apart, giving the port about ten seconds to
  // come free.
  for (int tries = 1; lfd < 0 && afterUpdate && tries < 41; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lfd = listenTCP("0.0.0.0", kPort, &err);
  }
  if (lfd < 0) {
    // Port held: if the instance holding it answers, it receives the paths and is raised, and this
    // one exits with 0.
    if (handOff(paths)) return 0;
    alert("Kivo can't start", "Port " + std::to_string(kPort) + " is being used by another program.");
    return 1;
  }

  handlerFn routes = buildRoutes();
  startDiscovery();
  // Paths from the command line are shared, and what addShared returns is passed to markPush.
  if (!paths.empty()) markPush(addShared(paths));
  std::thread(installSendTo).detach();
  std::thread(watchClipboard).detach();
  std::thread(updateLoop).detach();
  std::thread(cleanupUploads).detach();
  logf("Kivo %s started, folder %s", kVersion, gDataDir.c_str());
  printPairing();

  // Whenever serveHTTP returns, its reason is logged and the process ends with status 1, even
  // while the window is open.
  std::thread([lfd, routes] {
    std::string why = serveHTTP(lfd, routes);
    logf("%s", why.c_str());
    _exit(1);
  }).detach();

  // Blocks until the window is closed; kivoMain then returns 0 while the detached threads are
  // still running.
  runUI("http://localhost:" + std::to_string(kPort) + "/?k=" + gKey);
  logf("window closed, Kivo off");
  return 0;
}
