/*
 * Checks a release feed for a newer version and, when asked, downloads, verifies and installs it.
 * A background loop fetches the feed's JSON with libcurl, decodes it into a release and keeps it
 * under the update lock, where the status handler compares its version with kVersion. The apply
 * handler sets the state to "downloading" and hands a copy of the release to a detached thread.
 * That thread streams the new program to a file beside the running one, hashing every byte
 * written, and passes it to swapAndRestart only when the SHA-256 matches. Errors are written to
 * the shared state for the status handler to report.
 */
#include "update.h"

#include "state.h"

#include "core.h"
#include "log.h"
#include "reply.h"
#include "store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#ifndef KIVO_UPDATE_FEED
#define KIVO_UPDATE_FEED "https://updates.kivo.example"
#endif

// Writable and read with its length at run time, so that a test can point a copy of the program at
// a local feed by changing these bytes and nothing else.
char gFeedBase[256] = KIVO_UPDATE_FEED;

namespace {

// Feed bodies are capped at 64 KiB; a longer answer is parsed from its first 65536 bytes only.
constexpr size_t kFeedLimit = 65536;
constexpr long kFeedTimeoutMs = 15000;
constexpr long kDownloadTimeoutMs = 600000;

// Guards gRelease, gUpdateState, gUpdateError and gExeOverride, which handlers and the download
// thread share.
std::mutex gUpdateMu;  // the update lock
std::optional<release> gRelease;
std::string gUpdateState = "idle";
std::string gUpdateError;
std::string gExeOverride;

// A path set through setUpdateExePath wins over the one the system reports.
std::string runningExe(std::string* err) {
  {
    std::lock_guard<std::mutex> lk(gUpdateMu);
    if (!gExeOverride.empty()) return gExeOverride;
  }
  return exePath(err);
}

// One version component is an optional leading '+' then digits only; anything else, such as "2-rc"
// or "", counts as 0.
int part(std::string_view s) {
  int v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

void parts(std::string_view s, int out[3]) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    out[i] = part(s.substr(0, dot));
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (dot == std::string_view::npos) {
      for (int j = i + 1; j < 3; ++j) out[j] = 0;
      return;
    }
  }
}

CURL* newClient(const std::string& url, long timeoutMs) {
  static std::once_flag once;
  // libcurl's global setup runs once before the first handle, whichever thread arrives first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Timeouts must not rely on signals when transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // a redirect never leaves https once the exchange started on it
  bool tls = url.compare(0, 8, "https://") == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  std::string agent = std::string("Kivo/") + kVersion;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  return c;
}

struct feedBody {
  std::string data;
  bool full = false;
};

// Returning less than it was given makes libcurl stop with a write error, which checkUpdate
// accepts when full is set.
size_t collectFeed(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<feedBody*>(ud);
  size_t len = size * n;
  size_t room = kFeedLimit - b->data.size();
  b->data.append(p, std::min(len, room));
  if (len > room) {
    b->full = true;
    return 0;  // the rest is never read
  }
  return len;
}

struct download {
  std::string path;
  std::string display;
  CURL* curl = nullptr;
  int fd = -1;
  bool cannotCreate = false;
  bool writeFailed = false;
  EVP_MD_CTX* sha = nullptr;
};

// The file is made only once the answer is known to be a 200.
bool openDownload(download* d) {
  // Later calls for the same transfer find the file already open.
  if (d->fd >= 0) return true;
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  // A non-200 body, such as an error page, is never written to disk.
  if (status != 200) return false;
  // O_TRUNC clears whatever an earlier attempt left at this path.
  d->fd = open(d->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (d->fd < 0) d->cannotCreate = true;
  return d->fd >= 0;
}

size_t saveBody(char* p, size_t size, size_t n, void* ud) {
  auto* d = static_cast<download*>(ud);
  size_t len = size * n;
  // Returning 0 aborts the transfer; applyUpdate tells the cause apart later through the status,
  // cannotCreate and writeFailed.
  if (!openDownload(d)) return 0;
  size_t done = 0;
  // Loops over short writes and retries a write that a signal interrupted.
  while (done < len) {
    ssize_t w = ::write(d->fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      d->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // The hash is fed only after every byte is on disk, so it covers exactly the file.
  EVP_DigestUpdate(d->sha, p, len);
  return len;
}

std::string hexDigest(EVP_MD_CTX* sha) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha, md, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble then low nibble: the byte 0xAB becomes "ab".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

// Compares component by component: newer("1.10.0", "1.9.5") is true since 10 > 9, and equal
// versions give false.
bool newer(std::string_view candidate, std::string_view current) {
  int a[3], b[3];
  parts(candidate, a);
  parts(current, b);
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

bool decodeRelease(std::string_view body, release* out) {
  // The body is cut at the same limit here, so a longer input parses the same as what checkUpdate
  // collects.
  std::istringstream in(std::string(body.substr(0, kFeedLimit)));
  ojson v;
  try {
    in >> v;  // one value; whatever follows it is not looked at
  } catch (const std::exception&) {
    return false;
  }
  if (!v.is_object()) return false;
  release r;
  for (auto const& [key, val] : v.items()) {
    std::string k = key;
    // Keys match in any case, so "Version" and "VERSION" both fill Version.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = k == "version"     ? &r.Version
                         : k == "notes"     ? &r.Notes
                         : k == "exe"       ? &r.Exe
                         : k == "exesha256" ? &r.ExeSHA256
                         : k == "apk"       ? &r.Apk
                                            : nullptr;
    // A null value is skipped even for a known key; a known key of the wrong type rejects the
    // whole feed, and unknown keys are ignored.
    if (val.is_null()) continue;
    if (field) {
      if (!val.is_string()) return false;
      *field = val.get<std::string>();
    } else if (k == "apkcode") {
      if (!val.is_number_integer()) return false;
      r.ApkCode = val.get<int64_t>();
    }
  }
  *out = std::move(r);
  return true;
}

// gFeedBase is read up to its first NUL; the query carries the running version.
std::string feedURL() { return std::string(gFeedBase) + "/latest.json?v=" + kVersion; }

void checkUpdate() {
  CURL* c = newClient(feedURL(), kFeedTimeoutMs);
  if (!c) return;
  feedBody body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectFeed);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // An over-long feed ends in CURLE_WRITE_ERROR with full set; it is still decoded, and fails
  // there unless its first 64 KiB hold a complete JSON value.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.full)) return;
  if (status != 200) return;
  release r;
  if (!decodeRelease(body.data, &r)) return;
  std::lock_guard<std::mutex> lk(gUpdateMu);
  // Only a fetched and decoded feed replaces the kept release; any failure keeps the previous one.
  gRelease = std::move(r);
}

void updateLoop() {
  // The first check comes 5 seconds after start, then one every 6 hours.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (;;) {
    checkUpdate();
    std::this_thread::sleep_for(std::chrono::hours(6));
  }
}

void handleUpdate(request&, response& w) {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  json o = json{{"current", kVersion}, {"state", gUpdateState}, {"error", gUpdateError}};
  // available, version and notes appear only when the kept release is newer than this build.
  if (gRelease && newer(gRelease->Version, kVersion)) {
    o["available"] = true;
    o["version"] = gRelease->Version;
    o["notes"] = gRelease->Notes;
  }
  writeJSON(w, o);
}

void handleUpdateApply(request&, response& w) {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  // A second apply during a download, or with nothing newer, only reports the current state.
  if (!gRelease || !newer(gRelease->Version, kVersion) || gUpdateState == "downloading") {
    writeJSON(w, json{{"state", gUpdateState}});
    return;
  }
  gUpdateState = "downloading";
  gUpdateError.clear();
  // The thread gets its own copy of the release because the lock ends with this handler; on
  // success the state stays "downloading".
  std::thread([rel = *gRelease] {
    std::string err = applyUpdate(rel);
    if (err.empty()) return;
    std::lock_guard<std::mutex> lk(gUpdateMu);
    gUpdateState = "error";
    gUpdateError = err;
    logf("update failed: %s", err.c_str());
  }).detach();
  writeJSON(w, json{{"state", "downloading"}});
}

std::string applyUpdate(const release& rel) {
  std::string err;
  std::string exe = runningExe(&err);
  // When exePath fails without a message, the user still gets a reason.
  if (exe.empty()) return err.empty() ? "can't find the running program" : err;

  download d;
  d.path = updatePathFor(exe);
  d.curl = newClient(rel.Exe, kDownloadTimeoutMs);
  if (!d.curl) return "couldn't download the update (are you online?)";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  d.sha = sha.get();
  EVP_DigestInit_ex(d.sha, EVP_sha256(), nullptr);
  curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, saveBody);
  curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(d.curl);
  long status = 0;
  curl_easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(d.curl);

  std::string cannotWrite = "can't write next to " + exeDisplayName(exe);
  // A status of 0 means no answer came at all.
  if (status == 0) return "couldn't download the update (are you online?)";
  if (status != 200) return "download failed (" + std::to_string(status) + ")";
  if (d.cannotCreate) return cannotWrite;
  // With an empty body saveBody never ran, so the file is made here; a failed transfer with no
  // body leaves fd at -1 and lands in the interrupted case below.
  if (rc == CURLE_OK && !openDownload(&d)) return cannotWrite;  // an empty body
  bool closed = close(d.fd) == 0;
  if (rc != CURLE_OK || d.writeFailed || !closed) {
    unlink(d.path.c_str());
    return "download interrupted";
  }
  std::string got = hexDigest(d.sha);
  // SHA-256 in hex is 64 characters, so an empty or shorter value fails; letter case is ignored.
  if (rel.ExeSHA256.size() != got.size() || strcasecmp(got.c_str(), rel.ExeSHA256.c_str()) != 0) {
    unlink(d.path.c_str());
    return "the download was damaged, try again";
  }
  return swapAndRestart(exe, d.path);
}

// Forgets the kept release, so nothing is offered until the next successful check.
void resetUpdateState() {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  gRelease.reset();
  gUpdateState = "idle";
  gUpdateError.clear();
}

void setUpdateExePath(const std::string& path) {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  gExeOverride = path;
}

namespace {
// onReset is called during static initialisation; the flag is kept only so that call happens.
const bool registered = onReset(resetUpdateState);
}
