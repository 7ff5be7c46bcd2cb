/*
 * Takes files from a client in chunks and saves them into the data folder. Init reserves a hidden
 * ".ID.part" file of the full size and records the upload under a random id. Chunks are written at
 * their offsets and counted once per offset. The status call lists the stored offsets so a cut
 * upload can resume, and done moves the file to a free name once every byte has come. Abort, the
 * idle discard and reset drop the record and set ended, which stops chunks mid-copy; the file
 * handle closes when the last shared pointer is released.
 */
#include "upload.h"

#include "clock.h"
#include "state.h"

#include "core.h"
#include "files.h"
#include "folders.h"
#include "hidden.h"
#include "log.h"
#include "reply.h"
#include "names.h"
#include "paths.h"
#include "push.h"
#include "received.h"
#include "settings.h"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct upload {
  osFile f = kNoFile;  // the partial file; closed when the last user of the record lets go
  std::string name;    // safe file name
  std::string dir;     // safe relative folder, "" for the data folder itself
  int64_t size = 0;
  std::atomic<int64_t> got{0};
  std::chrono::system_clock::time_point t0;
  // Lock order is gUploadsMu then mu, as in uploadRows and discardIdleUploads.
  std::mutex mu;  // guards have and last; taken inside gUploadsMu when both are held
  // Offset to length of each stored chunk; a second chunk at an offset already recorded is not
  // counted again.
  std::map<int64_t, int64_t> have;
  uploadClock::time_point last;
  // Set when the upload ends (done, abort, idle discard): chunks still copying stop at once.
  std::atomic<bool> ended{false};
  ~upload() {
    if (f != kNoFile) closeFile(f);
  }
};

using uploadPtr = std::shared_ptr<upload>;

// One 1 MiB copy buffer per request thread.
constexpr size_t kCopyBuffer = 1 << 20;
constexpr auto kIdleLimit = std::chrono::hours(6);

std::mutex gUploadsMu;
std::map<std::string, uploadPtr> gUploads;  // guarded by gUploadsMu

// Completions choose a free name and move their file as one step.
std::mutex gCompleteMu;

// A signed 64-bit decimal, with an optional sign; false on anything else.
bool parseInt64(std::string_view s, int64_t* out) {
  // "+12" gives 12 and "-3" gives -3 through from_chars, while "++1", "" and "12x" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

char* copyBuffer() {
  // Allocated on first use in each thread and reused for that thread's later chunks.
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kCopyBuffer]);
  return buf.get();
}

// The lookup, removal and ended flag happen under one lock, so only one caller gets the record and
// later ones get nullptr.
uploadPtr takeUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  if (it == gUploads.end()) return nullptr;
  uploadPtr u = it->second;
  gUploads.erase(it);
  u->ended = true;
  return u;
}

uploadPtr getUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  return it == gUploads.end() ? nullptr : it->second;
}

std::string partPath(const std::string& id) { return dataPath("." + id + ".part"); }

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

  std::string id = randHex(8);
  std::string part = partPath(id);
  osFile fd = createFile(part);
  if (fd == kNoFile) return httpError(w, 500, "can't create file");
  // Reserve the blocks now: a sparse file of the full length would only fail later, chunk by
  // chunk, once the disk is full.
  if (!reserveSpace(fd, size)) {
    closeFile(fd);
    removeFile(part);
    // 507 is Insufficient Storage; the reserved file is removed so nothing is left behind.
    return httpError(w, 507, "Not enough space on the laptop");
  }

  auto u = std::make_shared<upload>();
  u->f = fd;
  u->name = safeName(query(r, "name"));
  u->dir = safeDir(query(r, "dir"));
  u->size = size;
  u->t0 = wallNow();
  u->last = monoNow();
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
  // The bound is written as len > size - off so no sum can overflow: with size 100 and off 90, a
  // len of 20 exceeds 10 and is refused.
  if (!u || !parseInt64(query(r, "off"), &off) || off < 0 || len < 0 || off > u->size || len > u->size - off)
    return httpError(w, 400, "bad chunk");

  char* buf = copyBuffer();
  int64_t copied = 0;
  bool failed = false;
  while (copied < len) {
    int64_t n = readBody(r, buf, static_cast<size_t>(std::min<int64_t>(kCopyBuffer, len - copied)));
    // ended is checked between reads, so an upload that has ended stops this chunk within one
    // buffer.
    if (n <= 0 || u->ended) {
      failed = true;
      break;
    }
    if (!writeAt(u->f, off + copied, buf, static_cast<size_t>(n))) {
      failed = true;
      break;
    }
    copied += n;
  }
  if (failed || u->ended) return httpError(w, 400, "chunk interrupted");

  {
    std::lock_guard lk(u->mu);
    // An empty chunk stores nothing: recording its offset would count the real chunk sent there
    // later as 0 bytes, and the upload could never complete.
    if (copied > 0 && u->have.emplace(off, copied).second) u->got += copied;
    // last is refreshed even for a repeated chunk, which keeps the upload safe from the idle
    // discard.
    u->last = monoNow();
  }
  write(w, "ok");
}

void handleDone(request& r, response& w) {
  std::string id = query(r, "id");
  uploadPtr u = getUpload(id);
  if (!u) return httpError(w, 400, "unknown upload");
  // 409 while any byte is missing; the client can ask for the status and send the rest.
  if (u->got < u->size) return httpError(w, 409, "missing data");
  // Another call may have taken the record since the lookup; only the caller that takes this same
  // record goes on.
  if (takeUpload(id) != u) return httpError(w, 400, "unknown upload");

  std::string folder = u->dir.empty() ? gDataDir : gDataDir + "/" + u->dir;
  makeDirs(folder);
  std::string target;
  {
    std::lock_guard lk(gCompleteMu);
    // unique proposes a free name and moveNoReplace will not overwrite, so a name taken in between
    // costs one retry, up to 1000; an empty name or a hard failure ends the loop.
    for (int tries = 0; tries < 1000; ++tries) {
      target = unique(folder + "/" + u->name);
      if (target.empty()) break;
      moveResult moved = moveNoReplace(partPath(id), target);
      if (moved == moveResult::moved) break;
      target.clear();
      if (moved == moveResult::failed) break;
      // taken from outside between the look and the move: look again
    }
  }
  // The record is already gone here, and the part file is not removed.
  if (target.empty()) return httpError(w, 500, "can't save file");

  std::string saved = target.substr(target.rfind('/') + 1);
  // The entry shown is the first folder of dir, or the saved file itself: dir "a/b" gives "a".
  std::string top = u->dir.empty() ? saved : u->dir.substr(0, u->dir.find('/'));
  unhide(top);
  // An upload from the host itself is marked for pushing; others are marked received and counted
  // in the stats.
  if (isHost(r)) {
    markPush({top});
  } else {
    markReceived(top);
    addStats(false, u->size, 1);
  }
  invalidateDirCache();

  double secs = std::chrono::duration<double>(wallNow() - u->t0).count();
  // An upload finishing in no measurable time logs 0 MB/s instead of dividing by zero.
  logf("received %s  %lld bytes in %.1fs (%.1f MB/s)", saved.c_str(), static_cast<long long>(u->size), secs,
       secs > 0 ? static_cast<double>(u->size) / secs / 1e6 : 0.0);
  // The name is returned relative to the data folder, without its leading slash.
  writeJSON(w, json{{"name", target.substr(gDataDir.size() + 1)}});
}

void handleAbort(request& r, response& w) {
  std::string id = query(r, "id");
  // Answers ok even for an unknown id; the part file is removed only when this call took the
  // record.
  if (takeUpload(id)) removeFile(partPath(id));
  write(w, "ok");
}

void handleUpStatus(request& r, response& w) {
  uploadPtr u = getUpload(query(r, "id"));
  if (!u) return httpError(w, 404, "unknown upload");
  json have = json::array();
  {
    std::lock_guard lk(u->mu);
    // The map keeps offsets in ascending order.
    for (auto const& [off, len] : u->have) have.push_back(off);
  }
  writeJSON(w, json{{"have", have}});
}

void cleanupParts() {
  std::vector<dirEntry> entries;
  readDir(gDataDir, false, true, &entries);
  for (auto const& e : entries) {
    std::string_view n = e.name;
    // Only names starting with a dot and ending in ".part", such as ".1a2b.part", are removed.
    if (n.size() >= 5 && n.front() == '.' && n.substr(n.size() - 5) == ".part") removeFile(dataPath(n));
  }
}

void discardIdleUploads(uploadClock::time_point at) {
  std::lock_guard lk(gUploadsMu);
  for (auto it = gUploads.begin(); it != gUploads.end();) {
    bool idle;
    {
      std::lock_guard ulk(it->second->mu);
      // An upload counts as idle after more than 6 hours without a chunk, measured on the
      // monotonic clock.
      idle = at - it->second->last > kIdleLimit;
    }
    if (idle) {
      // ended is set before the file goes, so a chunk still copying stops; the handle closes when
      // its last holder lets go.
      it->second->ended = true;
      removeFile(partPath(it->first));
      it = gUploads.erase(it);
    } else {
      ++it;
    }
  }
}

void cleanupUploads() {
  for (;;) {
    // Sleeps first, so the first pass comes 10 minutes after start.
    std::this_thread::sleep_for(std::chrono::seconds(600));
    discardIdleUploads(monoNow());
  }
}

void resetUploads() {
  std::lock_guard lk(gUploadsMu);
  // Part files of the dropped uploads are not removed here.
  for (auto& [id, u] : gUploads) u->ended = true;
  gUploads.clear();
}

namespace {
// onReset is called during static initialisation; the flag is kept only so that call happens.
const bool registered = onReset(resetUploads);
}
