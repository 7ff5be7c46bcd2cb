#include "api/upload.h"

#include "api/paths.h"
#include "api/upfolder.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/names.h"
#include "desktop/hooks.h"
#include "http/admission.h"
#include "http/reply.h"
#include "platform/files.h"
#include "stores/budget.h"
#include "stores/finished.h"
#include "stores/folder_summaries.h"
#include "stores/hidden.h"
#include "stores/phones.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "stores/uploads.h"

#include <charconv>
#include <memory>
#include <mutex>

namespace kivo {

namespace {

constexpr const char* kFull = "Not enough space on the laptop";
constexpr const char* kTooMany = "Too many unfinished uploads";
constexpr const char* kOutside = "folder leads outside the data folder";
// The largest file sent in one request ("/api/put"); larger ones go in chunks.
constexpr int64_t kMostPut = 1 << 20;

// Completions choose a free name and move their file as one step.
std::mutex gCompleteMu;

// A signed 64-bit decimal, with an optional sign; false on anything else.
bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The reply of a done: the saved path relative to the data folder.
void writeSaved(response& w, const std::string& path) { writeJSON(w, json{{"name", path}}); }

}  // namespace

namespace {

// Opens upload id for size bytes of name in dir, or answers why not (and returns null). chunked:
// its bytes come in chunks that may be resumed, after a restart too.
uploadPtr openUpload(request& r, response& w, const std::string& id, std::string name, std::string dir, int64_t size,
                     bool chunked) {
  // Refused before a byte is sent; done looks again, since links can change in between.
  if (checkUploadFolder(dir) == folderResult::outside) {
    httpError(w, 403, kOutside);
    return nullptr;
  }
  std::string client = isHost(r) ? "" : hostOf(r.remoteAddr);
  std::string phone = isHost(r) ? "" : phoneNameOf(r);
  std::string part = partPath(id);
  if (size == 0) {
    // Complete already: its file is made now and no handle stays open while it waits for done.
    osFile fd = createFile(part);
    if (fd == kNoFile) {
      httpError(w, 500, "can't create file");
      return nullptr;
    }
    closeFile(fd);
    auto u = std::make_shared<upload>(kNoFile, std::move(name), std::move(dir), 0, client);
    if (!addUpload(id, u)) {
      removeFile(part);
      httpError(w, 429, kTooMany);
      return nullptr;
    }
    return u;
  }
  if (claimSpace(id, client, size) != claimResult::granted) {
    httpError(w, 507, kFull);
    return nullptr;
  }
  osFile fd = createFile(part);
  if (fd == kNoFile) {
    releaseSpace(id);
    httpError(w, 500, "can't create file");
    return nullptr;
  }
  // Reserve the blocks now: a sparse file of the full length would only fail later, chunk by
  // chunk, once the disk is full.
  if (!reserveSpace(fd, size)) {
    closeFile(fd);
    removeFile(part);
    releaseSpace(id);
    httpError(w, 507, kFull);
    return nullptr;
  }
  spaceTaken(id);
  auto u = std::make_shared<upload>(fd, std::move(name), std::move(dir), size, client, std::move(phone), chunked);
  if (!addUpload(id, u)) {
    u->closeNow();
    removeFile(part);
    releaseSpace(id);
    httpError(w, 429, kTooMany);
    return nullptr;
  }
  return u;
}

// Copies the request's len body bytes into u at off and counts them as stored; false when they did
// not all arrive, the upload ended meanwhile, or its file could not be had again (*full: for want of
// space, when a parked upload resumes).
bool copyBody(request& r, const uploadPtr& u, const std::string& id, int64_t off, int64_t len, bool* full) {
  if (len == 0) {
    u->stored(off, 0);
    return !u->ended && !u->saving;
  }
  osFile f = u->beginWrite(id, full);
  if (f == kNoFile) return false;
  copyBuffer buf;
  int64_t copied = 0;
  bool failed = false;
  while (copied < len && !failed) {
    // Filled before it is written: the socket hands over whatever has arrived, often far less.
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBuffer, len - copied));
    size_t filled = 0;
    while (filled < want) {
      int64_t n = readBody(r, buf.p.get() + filled, want - filled);
      if (n <= 0 || u->ended || u->saving) {
        failed = true;
        break;
      }
      filled += static_cast<size_t>(n);
      u->arrived += n;
    }
    if (failed || !writeAt(f, off + copied, buf.p.get(), filled)) {
      failed = true;
      break;
    }
    copied += static_cast<int64_t>(filled);
  }
  if (!failed && !u->ended && !u->saving) u->stored(off, copied);
  u->endWrite();
  return !failed && !u->ended && !u->saving;
}

}  // namespace

void handleInit(request& r, response& w) {
  if (r.method != "POST") return httpError(w, 405, "POST only");
  int64_t size = 0;
  if (!parseInt64(query(r, "size"), &size) || size < 0) return httpError(w, 400, "bad size");
  std::string id = randHex(8);
  if (!openUpload(r, w, id, safeName(query(r, "name")), safeDir(query(r, "dir")), size, true)) return;
  writeJSON(w, json{{"id", id}});
}

void handleChunk(request& r, response& w) {
  if (r.method != "PUT") return httpError(w, 405, "PUT only");
  uploadPtr u = findUpload(query(r, "id"));
  int64_t off = 0;
  int64_t len = r.contentLength;
  if (!u || !parseInt64(query(r, "off"), &off) || off < 0 || len < 0 || off > u->size || len > u->size - off)
    return httpError(w, 400, "bad chunk");
  if (!u->roomFor(off, len)) return httpError(w, 400, "bad chunk");
  bool full = false;
  if (!copyBody(r, u, query(r, "id"), off, len, &full))
    return httpError(w, full ? 507 : 400, full ? kFull : "chunk interrupted");
  writeBody(w, "ok");
}

namespace {

// Moves the finished upload's file to a free name in its folder. A failure ends nothing: the
// upload stays registered with its partial file, and a done asked again once the cause is gone
// (a full disk, a file where a folder should be) saves it.
void saveUpload(request& r, response& w, const std::string& id, const uploadPtr& u) {
  std::string folder;
  folderResult placed = makeUploadFolder(u->dir, &folder);
  if (placed == folderResult::outside) return httpError(w, 403, kOutside);
  if (placed == folderResult::failed) return httpError(w, 500, "can't save file");
  std::string target;
  u->saving = true;
  {
    std::lock_guard lk(gCompleteMu);
    for (int tries = 0; tries < 1000; ++tries) {
      target = freePath(folder + "/" + u->name);
      if (target.empty()) break;
      moveResult moved = moveNoReplace(partPath(id), target);
      if (moved == moveResult::moved) break;
      target.clear();
      if (moved == moveResult::failed) break;
      // taken from outside between the look and the move: look again
    }
  }
  if (target.empty()) {
    u->saving = false;
    return httpError(w, 500, "can't save file");
  }

  std::string saved = target.substr(target.rfind('/') + 1);
  std::string path = u->dir.empty() ? saved : u->dir + "/" + saved;
  // Known as finished before it leaves the table, so that a repeated done never falls between.
  rememberFinished(id, path);
  takeUpload(id);
  releaseSpace(id);

  std::string top = u->dir.empty() ? saved : u->dir.substr(0, u->dir.find('/'));
  unhide(top);
  if (isHost(r)) {
    markPush({top});
  } else {
    noteSender(r, top);
    markReceived(top);
    addStats(false, u->size, 1);
    notePhoneDid(r, "Sent " + saved);
    // a folder's members arrive one by one: only a file of its own is announced, as the page does
    if (u->dir.empty()) announceArrival(arrivalFor(saved, target, u->size, readPhone().name), getSettings().notify);
  }
  invalidateDirCache();

  double secs = std::chrono::duration<double>(wallNow() - u->t0).count();
  logLine("received %s  %lld bytes in %.1fs (%.1f MB/s)", saved.c_str(), static_cast<long long>(u->size), secs,
       secs > 0 ? static_cast<double>(u->size) / secs / 1e6 : 0.0);
  if (u->keptAtStart >= 0)
    logLine("%s went on after a restart: %lld bytes were kept, %lld came after", saved.c_str(),
            static_cast<long long>(u->keptAtStart), static_cast<long long>(u->arrived));
  writeSaved(w, path);
}

}  // namespace

void handleDone(request& r, response& w) {
  std::string id = query(r, "id");
  std::string path;
  uploadPtr u = findUpload(id);
  if (!u) {
    // A client whose first answer was lost asks again: the file is saved, and it hears so.
    if (finishedAs(id, &path)) return writeSaved(w, path);
    return httpError(w, 400, "unknown upload");
  }
  if (!u->whole()) return httpError(w, 409, "missing data");
  auto turn = u->doneTurn();
  if (findUpload(id) != u) {
    if (finishedAs(id, &path)) return writeSaved(w, path);
    return httpError(w, 400, "unknown upload");
  }
  saveUpload(r, w, id, u);
}

namespace {

// A client's name for one small file, chosen once and kept through its retries: 16 lower-case
// hexadecimal digits, as an upload id.
bool isPutId(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A small file in one request: init, its one chunk and done at once. Many small files cost three
// round trips each otherwise, which set the pace of a batch far more than their bytes. The
// client's id makes a retry safe: a file already saved under it answers its saved name again.
void handlePut(request& r, response& w) {
  if (r.method != "PUT") return httpError(w, 405, "PUT only");
  std::string id = query(r, "id");
  int64_t size = 0;
  if (!isPutId(id)) return httpError(w, 400, "bad id");
  std::string path;
  if (finishedAs(id, &path)) return writeSaved(w, path);
  if (findUpload(id)) return httpError(w, 409, "busy");
  if (!parseInt64(query(r, "size"), &size) || size < 0 || size != r.contentLength) return httpError(w, 400, "bad size");
  if (size > kMostPut) return httpError(w, 413, "too large for one request");
  uploadPtr u = openUpload(r, w, id, safeName(query(r, "name")), safeDir(query(r, "dir")), size, false);
  if (!u) return;
  bool full = false;
  if (!copyBody(r, u, id, 0, size, &full)) {
    if (takeUpload(id)) {
      removeFile(partPath(id));
      releaseSpace(id);
    }
    return httpError(w, 400, "chunk interrupted");
  }
  auto turn = u->doneTurn();
  saveUpload(r, w, id, u);
  // a save that failed leaves nothing for a client that starts again from nothing
  if (findUpload(id) == u && takeUpload(id)) {
    removeFile(partPath(id));
    releaseSpace(id);
  }
}

void handleAbort(request& r, response& w) {
  std::string id = query(r, "id");
  if (uploadPtr u = takeUpload(id)) {
    u->closeNow();
    removeFile(partPath(id));
    releaseSpace(id);
  }
  writeBody(w, "ok");
}

void handleUpStatus(request& r, response& w) {
  uploadPtr u = findUpload(query(r, "id"));
  if (!u) return httpError(w, 404, "unknown upload");
  json have = json::array();
  for (int64_t off : u->haveOffsets()) have.push_back(off);
  writeJSON(w, json{{"have", have}});
}

}  // namespace kivo
