/*
 * Serves the embedded page at "/" with its configuration object written into a marker, plus the
 * small fixed endpoints beside it: the font, the ping beacon, opening the files folder, the phone
 * app package and its version. The page text sits behind pageMu, so tests and the process reset
 * can replace it while requests read a copy.
 */
#include "api/page.h"

#include "platform/assets.h"
#include "base/globals.h"
#include "api/discovery.h"
#include "http/reply.h"
#include "api/nets.h"
#include "base/resets.h"
#include "platform/shell.h"

#include <mutex>

namespace kivo {

namespace {
std::mutex pageMu;
std::string page;  // guarded by pageMu
constexpr std::string_view kConfigMarker = "/*CONFIG*/null";
constexpr int kAppVersionCode = 3;
}  // namespace

void loadPage() { setPageText(std::string(embeddedPage())); }

std::string pageText() {
  std::lock_guard lock(pageMu);
  return page;
}

void setPageText(std::string text) {
  std::lock_guard lock(pageMu);
  page = std::move(text);
}

namespace {
const bool registered = onReset([] { setPageText(""); });
}

ojson pageConfig(bool host) {
  // ojson with the keys inserted in ascending order: the address records inside must keep
  // their own field order, which a sorted object would not.
  ojson cfg = ojson::object();
  if (host) cfg["code"] = pairCode();
  cfg["host"] = host;
  cfg["k"] = deviceKey();
  cfg["name"] = laptopName();
  if (host) cfg["nets"] = netsJSON(networks());
  cfg["version"] = kVersion;
  return cfg;
}

// 31536000 seconds is 365 days.
std::string accessCookie() { return "kivo=" + deviceKey() + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"; }

void handlePage(request& r, response& w) {
  if (r.path != "/") return httpError(w, 404, "404 page not found");
  std::string text = pageText();
  // Only the first occurrence is replaced, by the JSON of pageConfig; a page without the marker is
  // served as is.
  size_t at = text.find(kConfigMarker);
  if (at != std::string::npos) text.replace(at, kConfigMarker.size(), jsonText(pageConfig(isHost(r))));
  setHeader(w, "Set-Cookie", accessCookie());
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  // The page carries the device key, and for the laptop the pairing code, so it is never cached.
  setHeader(w, "Cache-Control", "no-store");
  writeBody(w, text);
}

void handleFont(request&, response& w) {
  setHeader(w, "Content-Type", "font/woff2");
  setHeader(w, "Cache-Control", "max-age=31536000");
  writeBody(w, embeddedFont());
}

void handlePing(request&, response& w) {
  setHeader(w, "Content-Type", "application/json");
  writeBody(w, beacon());
}

void handleOpen(request&, response& w) {
  openFolder(filesDir());
  writeBody(w, "ok");
}

void handleAppPackage(request&, response& w) {
  std::string_view apk = embeddedApp();
  // A build without the embedded package answers 404 instead of sending an empty download.
  if (apk.empty()) return httpError(w, 404, "The phone app is not part of this build.");
  setHeader(w, "Content-Type", "application/vnd.android.package-archive");
  setHeader(w, "Content-Disposition", "attachment; filename=\"Kivo.apk\"");
  setHeader(w, "Content-Length", std::to_string(apk.size()));
  writeBody(w, apk);
}

void handleAppVersion(request&, response& w) {
  json v = json::object();
  v["code"] = kAppVersionCode;
  v["version"] = kVersion;
  writeJSON(w, v);
}

}  // namespace kivo
