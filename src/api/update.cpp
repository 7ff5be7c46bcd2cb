/*
 * Keeps the self-update state under gUpdateMu. checkUpdate fetches and decodes the feed into
 * gRelease, handleUpdate reports it, and handleUpdateApply starts applyUpdate on a detached
 * thread, which downloads beside the executable, hashes while writing, compares the SHA-256 and
 * hands over to the platform's swapAndRestart. Where a package manager owns the executable nothing
 * is swapped: the release's package address is opened in the browser instead. All of this state is
 * cleared by resetUpdateState, registered with onReset.
 */
#include "api/update.h"

#include "base/resets.h"

#include "base/clock.h"
#include "base/globals.h"
#include "platform/crypto.h"
#include "platform/fetch.h"
#include "base/log.h"
#include "http/reply.h"
#include "base/jsonfile.h"
#include "platform/shell.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace kivo {

#ifndef KIVO_UPDATE_FEED
#define KIVO_UPDATE_FEED "https://updates.kivo.example"
#endif

// Writable and read with its length at run time, so that a test can point a copy of the program at
// a local feed by changing these bytes and nothing else.
char gFeedBase[256] = KIVO_UPDATE_FEED;

namespace {

// The same cap bounds both the fetched feed and what decodeRelease reads; the feed may take 15 s
// and the executable 10 minutes.
constexpr size_t kFeedLimit = 65536;
constexpr int64_t kFeedTimeoutMs = 15000;
constexpr int64_t kDownloadTimeoutMs = 600000;

std::mutex gUpdateMu;  // the update lock
std::optional<release> gRelease;
// Set to "idle", "downloading" or "error" in this file.
std::string gUpdateState = "idle";
std::string gUpdateError;
long long gChecked = 0;     // when the feed last answered with a release, in Unix seconds; 0 never
std::string gCheckError;   // why the latest check failed, "" when it did not
// When non-empty it replaces exePath's answer.
std::string gExeOverride;
// Who owns the executable, asked once per path: on Linux the answer takes a child process.
std::optional<std::pair<std::string, bool>> gOwner;

// Only the override is read under the lock; exePath runs outside it.
std::string runningExe(std::string* err) {
  {
    std::lock_guard<std::mutex> lk(gUpdateMu);
    if (!gExeOverride.empty()) return gExeOverride;
  }
  return exePath(err);
}

// The answer is cached for one path only, and packageOwns runs without the lock so that a slow
// check does not hold up other update calls.
bool ownedByPackage() {
  std::string exe = runningExe(nullptr);
  if (exe.empty()) return false;
  {
    std::lock_guard<std::mutex> lk(gUpdateMu);
    if (gOwner && gOwner->first == exe) return gOwner->second;
  }
  bool owned = packageOwns(exe);
  std::lock_guard<std::mutex> lk(gUpdateMu);
  gOwner.emplace(exe, owned);
  return owned;
}

// Only a web address is handed to the browser: the feed is not trusted to name a program.
bool isWebURL(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Examples: "+7" gives 7, "7b" or "" gives 0, and a number too large for int gives 0.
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

// The two flags let applyUpdate tell a file that could not be made from one that could not be
// written.
struct download {
  std::string path;
  osFile file = kNoFile;
  bool cannotCreate = false;
  bool writeFailed = false;
};

// The file is made only once the answer is known to be a 200.
bool openDownload(download& d) {
  // Later pieces find the file already open and pass straight through.
  if (d.file != kNoFile) return true;
  d.file = createDownload(d.path);
  if (d.file == kNoFile) d.cannotCreate = true;
  return d.file != kNoFile;
}

bool sameDigest(std::string_view got, std::string_view want) {
  // An empty or short ExeSHA256 never matches a 64-digit digest, so such a release is never
  // installed.
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(got[i])) != std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

}  // namespace

// Example: "1.10.0" against "1.9.3" compares 10 with 9 and is newer; equal versions are not.
bool newer(std::string_view candidate, std::string_view current) {
  int a[3], b[3];
  parts(candidate, a);
  parts(current, b);
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

// Null values are skipped, a known key with the wrong type rejects the whole release, and unknown
// keys are ignored; two keys differing only in case leave the later one read.
bool decodeRelease(std::string_view body, release* out) {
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
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = k == "version"     ? &r.Version
                         : k == "notes"     ? &r.Notes
                         : k == "exe"       ? &r.Exe
                         : k == "exesha256" ? &r.ExeSHA256
                         : k == "apk"       ? &r.Apk
                         : k == "deb"       ? &r.Deb
                                            : nullptr;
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

// The program version rides along as the v query parameter.
std::string feedURL() { return std::string(gFeedBase) + "/latest.json?v=" + kVersion; }

std::string checkProblem(const fetchReply& got) {
  // Status 0 on an incomplete fetch means no answer came at all; a complete fetch with status 0
  // falls to the next line.
  if (!got.complete && got.status == 0) return "the update server can't be reached (are you online?)";
  if (got.status != 200) return "the update server answered " + std::to_string(got.status);
  return "";
}

void checkUpdate() {
  // The fetch runs without the lock so handlers can answer while the feed is slow.
  fetchReply got = httpGet(feedURL(), kFeedTimeoutMs, kFeedLimit);
  std::string problem = checkProblem(got);
  release r;
  if (problem.empty() && !decodeRelease(got.body, &r)) problem = "the update server's answer can't be read";
  std::lock_guard<std::mutex> lk(gUpdateMu);
  // a failed check keeps what an earlier one found, and says why it failed
  gCheckError = problem;
  if (!problem.empty()) return;
  // Set only when a release decoded, so the time shown is that of the last useful check.
  gChecked = wallSeconds();
  gRelease = std::move(r);
}

void handleUpdateCheck(request& r, response& w) {
  // The check runs within the request, so the answer reflects it.
  checkUpdate();
  handleUpdate(r, w);
}

void updateLoop() {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (;;) {
    checkUpdate();
    std::this_thread::sleep_for(std::chrono::hours(6));
  }
}

void handleUpdate(request&, response& w) {
  // Asked before locking, because ownedByPackage takes gUpdateMu itself and std::mutex cannot be
  // locked twice by one thread.
  bool packaged = ownedByPackage();
  std::lock_guard<std::mutex> lk(gUpdateMu);
  json o = json{{"current", kVersion}, {"state", gUpdateState}, {"error", gUpdateError}};
  if (packaged) o["managed"] = true;
  if (gChecked) o["checked"] = gChecked;
  if (!gCheckError.empty()) o["checkError"] = gCheckError;
  if (gRelease && newer(gRelease->Version, kVersion)) {
    o["available"] = true;
    o["version"] = gRelease->Version;
    o["notes"] = gRelease->Notes;
    if (packaged && isWebURL(gRelease->Deb)) o["package"] = gRelease->Deb;
  }
  writeJSON(w, o);
}

void handleUpdateApply(request&, response& w) {
  bool packaged = ownedByPackage();
  std::string package, state;
  {
    std::lock_guard<std::mutex> lk(gUpdateMu);
    bool offered = gRelease && newer(gRelease->Version, kVersion);
    // The state becomes "downloading" under the lock before the thread starts, so a second press
    // while one runs only reports the state.
    if (offered && !packaged && gUpdateState != "downloading") {
      gUpdateState = "downloading";
      gUpdateError.clear();
      // The thread gets its own copy of the release, so a later check replacing gRelease does not
      // affect it; on success it leaves the state alone as the process is about to end.
      std::thread([rel = *gRelease] {
        std::string err = applyUpdate(rel);
        if (err.empty()) return;
        std::lock_guard<std::mutex> lk(gUpdateMu);
        gUpdateState = "error";
        gUpdateError = err;
        logLine("update failed: %s", err.c_str());
      }).detach();
      writeJSON(w, json{{"state", "downloading"}});
      return;
    }
    if (offered && packaged && isWebURL(gRelease->Deb)) package = gRelease->Deb;
    state = gUpdateState;
  }
  // The package manager's file cannot be swapped: the user is handed the new package instead.
  if (!package.empty()) openURL(package);
  writeJSON(w, json{{"state", state}});
}

std::string applyUpdate(const release& rel) {
  std::string err;
  std::string exe = runningExe(&err);
  if (exe.empty()) return err.empty() ? "can't find the running program" : err;

  download d;
  d.path = updatePathFor(exe);
  sha256Hash sha = sha256Begin();
  fetchReply got = httpDownload(rel.Exe, kDownloadTimeoutMs, [&](int status, std::string_view piece) {
    // A non-200 answer stops at its first piece, before any file is created.
    if (status != 200 || !openDownload(d)) return false;
    if (!writeDownload(d.file, piece)) {
      d.writeFailed = true;
      return false;
    }
    sha256Add(sha, piece);
    return true;
  });

  std::string cannotWrite = "can't write next to " + exeDisplayName(exe);
  // Checks run from the transfer outward: no answer, wrong status, then file trouble.
  if (got.status == 0) return "couldn't download the update (are you online?)";
  if (got.status != 200) return "download failed (" + std::to_string(got.status) + ")";
  if (d.cannotCreate) return cannotWrite;
  // A complete 200 with an empty body never called the callback, so the empty file is created
  // here.
  if (got.complete && !openDownload(d)) return cannotWrite;  // an empty body
  // A failed close counts as an interrupted download, since the bytes may not be stored.
  bool closed = d.file != kNoFile && closeDownload(d.file);
  if (!got.complete || d.writeFailed || !closed) {
    removeDownload(d.path);
    return "download interrupted";
  }
  // The hash is compared only after the file is closed, and a mismatch deletes it.
  if (!sameDigest(sha256Hex(sha), rel.ExeSHA256)) {
    removeDownload(d.path);
    return "the download was damaged, try again";
  }
  return swapAndRestart(exe, d.path);
}

// Example: reason "" and putBack true gives "the new version couldn't start, so this one was put
// back".
std::string restartFailed(const std::string& reason, bool putBack, const std::string& exeName) {
  std::string why = reason.empty() ? "" : " (" + reason + ")";
  if (putBack) return "the new version couldn't start" + why + ", so this one was put back";
  return "the new version couldn't start" + why + ", and " + exeName + " couldn't be put back";
}

void resetUpdateState() {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  gRelease.reset();
  gUpdateState = "idle";
  gUpdateError.clear();
  gChecked = 0;
  gCheckError.clear();
  gExeOverride.clear();
  gOwner.reset();
}

void setUpdateExePath(const std::string& path) {
  std::lock_guard<std::mutex> lk(gUpdateMu);
  gExeOverride = path;
}

namespace {
// Runs at static initialisation, so the reset is registered before main starts.
const bool registered = onReset(resetUpdateState);
}

}  // namespace kivo
