#include "api/upload.h"

#include "base/clock.h"
#include "base/resets.h"

#include "stores/budget.h"
#include "base/globals.h"
#include "platform/files.h"
#include "stores/finished.h"
#include "api/folders.h"
#include "stores/hidden.h"
#include "base/log.h"
#include "http/reply.h"
#include "base/names.h"
#include "api/paths.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "api/upfolder.h"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo {

namespace {

struct upload {
  osFile f = kNoFile;  // the partial file; closed when the last user of the record lets go
  std::string name;    // safe file name
  std::string dir;     // safe relative folder, "" for the data folder itself
  int64_t size = 0;
  std::atomic<int64_t> got{0};
  std::chrono::system_clock::time_point t0;
  monoClock::time_point start;  // t0 on the clock of last
  std::mutex mu;  // guards have and last; taken inside gUploadsMu when both are held
  std::map<int64_t, int64_t> have;
  monoClock::time_point last;
  // Set when the upload ends (done, abort, idle discard): chunks still copying stop at once.
  std::atomic<bool> ended{false};
  // Set while a done moves the file: no chunk may write into it then. A done that fails clears it.
  std::atomic<bool> saving{false};
  // One done at a time: a client that asks again while the first is saving hears the same answer.
  std::mutex doneMu;
  ~upload() {
    if (f != kNoFile) closeFile(f);
  }
};

using uploadPtr = std::shared_ptr<upload>;

// Chunks go to the file in whole writes of this size (page-aligned for the page's chunks): fewer
// turns at the file's lock, which the page's six chunks at a time all queue on.
constexpr size_t kCopyBuffer = 1 << 20;
// Copy buffers kept between chunks at most (the page sends six at a time). A fresh buffer costs a
// page fault per page, dearer on a virtual machine than the copy itself; the spares go once no
// upload is left.
constexpr size_t kSpareBuffers = 6;
constexpr auto kIdleLimit = std::chrono::hours(6);
// An upload that has stored no byte of its file holds its full reservation for nothing: a page
// closed right after init, or a client hoarding space. It gets far less time than one that has
// made progress and may be resumed. (An empty file is complete at init and holds nothing.)
constexpr auto kNoByteLimit = std::chrono::minutes(10);
// Often enough that the no-byte limit is kept to within a minute.
constexpr auto kSweepEvery = std::chrono::seconds(60);

constexpr const char* kFull = "Not enough space on the laptop";
constexpr const char* kOutside = "folder leads outside the data folder";

std::mutex gUploadsMu;
std::map<std::string, uploadPtr> gUploads;  // guarded by gUploadsMu

// Completions choose a free name and move their file as one step.
std::mutex gCompleteMu;

// A signed 64-bit decimal, with an optional sign; false on anything else.
bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::mutex gSpareMu;
std::vector<std::unique_ptr<char[]>> gSpare;  // guarded by gSpareMu

// A copy buffer for one chunk, a spare when there is one; handed back when the chunk is stored.
struct copyBuffer {
  std::unique_ptr<char[]> p;
  copyBuffer() {
    {
      std::lock_guard lk(gSpareMu);
      if (!gSpare.empty()) {
        p = std::move(gSpare.back());
        gSpare.pop_back();
      }
    }
    if (!p) p.reset(new char[kCopyBuffer]);
  }
  ~copyBuffer() {
    // kept only while an upload may still use it (the uploads lock first, as everywhere)
    std::lock_guard lk(gUploadsMu);
    if (gUploads.empty()) return;
    std::lock_guard slk(gSpareMu);
    if (gSpare.size() < kSpareBuffers) gSpare.push_back(std::move(p));
  }
  copyBuffer(const copyBuffer&) = delete;
  copyBuffer& operator=(const copyBuffer&) = delete;
};

// Lets the spare buffers go when no upload is left to use them; called with gUploadsMu held.
void dropSparesIfIdle() {
  if (!gUploads.empty()) return;
  std::vector<std::unique_ptr<char[]>> gone;
  std::lock_guard lk(gSpareMu);
  gone.swap(gSpare);
}

uploadPtr takeUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  if (it == gUploads.end()) return nullptr;
  uploadPtr u = it->second;
  gUploads.erase(it);
  u->ended = true;
  dropSparesIfIdle();
  return u;
}

uploadPtr getUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  return it == gUploads.end() ? nullptr : it->second;
}

std::string partPath(const std::string& id) { return dataPath("." + id + ".part"); }

// The address of the peer without its port: "ip:port" or "[ip]:port".
std::string peerHost(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The reply of a done: the saved path relative to the data folder.
void writeSaved(response& w, const std::string& path) { writeJSON(w, json{{"name", path}}); }

}  // namespace

std::vector<uploadRow> uploadRows() {
  std::vector<uploadRow> rows;
  std::lock_guard lk(gUploadsMu);
  rows.reserve(gUploads.size());
  for (auto const& [id, u] : gUploads) {
    uploadRow row;
    row.path = u->dir.empty() ? u->name : u->dir + "/" + u->name;
    row.size = u->size;
    row.got = u->got;
    {
      std::lock_guard ulk(u->mu);
      row.last = u->last;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void handleInit(request& r, response& w) {
  if (r.method != "POST") return httpError(w, 405, "POST only");
  int64_t size = 0;
  if (!parseInt64(query(r, "size"), &size) || size < 0) return httpError(w, 400, "bad size");

  std::string name = safeName(query(r, "name"));
  std::string dir = safeDir(query(r, "dir"));
  // Refused before a byte is sent; done looks again, since links can change in between.
  if (checkUploadFolder(dir) == folderResult::outside) return httpError(w, 403, kOutside);

  std::string id = randHex(8);
  if (claimSpace(id, isHost(r) ? "" : peerHost(r.remoteAddr), size) != claimResult::granted)
    return httpError(w, 507, kFull);
  std::string part = partPath(id);
  osFile fd = createFile(part);
  if (fd == kNoFile) {
    releaseSpace(id);
    return httpError(w, 500, "can't create file");
  }
  // Reserve the blocks now: a sparse file of the full length would only fail later, chunk by
  // chunk, once the disk is full.
  if (!reserveSpace(fd, size)) {
    closeFile(fd);
    removeFile(part);
    releaseSpace(id);
    return httpError(w, 507, kFull);
  }
  spaceTaken(id);

  auto u = std::make_shared<upload>();
  u->f = fd;
  u->name = std::move(name);
  u->dir = std::move(dir);
  u->size = size;
  u->t0 = wallNow();
  u->start = monoNow();
  u->last = u->start;
  {
    std::lock_guard lk(gUploadsMu);
    gUploads[id] = u;
  }
  writeJSON(w, json{{"id", id}});
}

void handleChunk(request& r, response& w) {
  if (r.method != "PUT") return httpError(w, 405, "PUT only");
  uploadPtr u = getUpload(query(r, "id"));
  int64_t off = 0;
  int64_t len = r.contentLength;
  if (!u || !parseInt64(query(r, "off"), &off) || off < 0 || len < 0 || off > u->size || len > u->size - off)
    return httpError(w, 400, "bad chunk");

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
    }
    if (failed || !writeAt(u->f, off + copied, buf.p.get(), filled)) {
      failed = true;
      break;
    }
    copied += static_cast<int64_t>(filled);
  }
  if (failed || u->ended || u->saving) return httpError(w, 400, "chunk interrupted");

  {
    std::lock_guard lk(u->mu);
    // An empty chunk stores nothing: recording its offset would count the real chunk sent there
    // later as 0 bytes, and the upload could never complete.
    if (copied > 0 && u->have.emplace(off, copied).second) u->got += copied;
    u->last = monoNow();
  }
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
    markReceived(top);
    addStats(false, u->size, 1);
  }
  invalidateDirCache();

  double secs = std::chrono::duration<double>(wallNow() - u->t0).count();
  logLine("received %s  %lld bytes in %.1fs (%.1f MB/s)", saved.c_str(), static_cast<long long>(u->size), secs,
       secs > 0 ? static_cast<double>(u->size) / secs / 1e6 : 0.0);
  writeSaved(w, path);
}

}  // namespace

void handleDone(request& r, response& w) {
  std::string id = query(r, "id");
  std::string path;
  uploadPtr u = getUpload(id);
  if (!u) {
    // A client whose first answer was lost asks again: the file is saved, and it hears so.
    if (finishedAs(id, &path)) return writeSaved(w, path);
    return httpError(w, 400, "unknown upload");
  }
  if (u->got < u->size) return httpError(w, 409, "missing data");
  std::lock_guard dlk(u->doneMu);
  if (getUpload(id) != u) {
    if (finishedAs(id, &path)) return writeSaved(w, path);
    return httpError(w, 400, "unknown upload");
  }
  saveUpload(r, w, id, u);
}

void handleAbort(request& r, response& w) {
  std::string id = query(r, "id");
  if (takeUpload(id)) {
    removeFile(partPath(id));
    releaseSpace(id);
  }
  writeBody(w, "ok");
}

void handleUpStatus(request& r, response& w) {
  uploadPtr u = getUpload(query(r, "id"));
  if (!u) return httpError(w, 404, "unknown upload");
  json have = json::array();
  {
    std::lock_guard lk(u->mu);
    for (auto const& [off, len] : u->have) have.push_back(off);
  }
  writeJSON(w, json{{"have", have}});
}

void cleanupParts() {
  std::vector<dirEntry> entries;
  readDir(gDataDir, false, true, &entries);
  for (auto const& e : entries) {
    std::string_view n = e.name;
    if (n.size() >= 5 && n.front() == '.' && n.substr(n.size() - 5) == ".part") removeFile(dataPath(n));
  }
}

void discardIdleUploads(monoClock::time_point at) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(gUploadsMu);
    for (auto it = gUploads.begin(); it != gUploads.end();) {
      upload& u = *it->second;
      bool idle;
      {
        std::lock_guard ulk(u.mu);
        idle = at - u.last > kIdleLimit || (u.got == 0 && u.size > 0 && at - u.start > kNoByteLimit);
      }
      if (idle) {
        u.ended = true;
        dropped.push_back(it->first);
        it = gUploads.erase(it);
      } else {
        ++it;
      }
    }
    dropSparesIfIdle();
  }
  for (auto const& id : dropped) {
    removeFile(partPath(id));
    releaseSpace(id);
  }
}

void cleanupUploads() {
  for (;;) {
    std::this_thread::sleep_for(kSweepEvery);
    discardIdleUploads(monoNow());
  }
}

void resetUploads() {
  std::lock_guard lk(gUploadsMu);
  for (auto& [id, u] : gUploads) u->ended = true;
  gUploads.clear();
  dropSparesIfIdle();
}

namespace {
const bool registered = onReset(resetUploads);
}

}  // namespace kivo
