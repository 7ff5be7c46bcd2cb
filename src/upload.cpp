#include "upload.h"

#include "clock.h"
#include "state.h"

#include "core.h"
#include "folders.h"
#include "hidden.h"
#include "log.h"
#include "reply.h"
#include "names.h"
#include "paths.h"
#include "push.h"
#include "received.h"
#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr auto kIdleLimit = std::chrono::hours(6);

std::mutex gUploadsMu;
std::map<std::string, uploadPtr> gUploads;

// Completions choose a free name and move their file as one step.
std::mutex gCompleteMu;



// A signed 64-bit decimal, with an optional sign; false on anything else.
bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Moves from to to, never replacing a file that is there.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // a file system without renameat2: link refuses an existing target just the same
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kCopyBuffer]);
  return buf.get();
}

uploadPtr takeUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  if (it == gUploads.end()) return nullptr;
  uploadPtr u = it->second;
  gUploads.erase(it);
  u->ended = true;
  return u;
}

}  // namespace

upload::~upload() {
  if (f >= 0) close(f);
}

std::mutex& uploadsLock() { return gUploadsMu; }
std::map<std::string, uploadPtr>& uploadsLocked() { return gUploads; }

uploadPtr getUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  return it == gUploads.end() ? nullptr : it->second;
}

std::string partPath(const std::string& id) { return dataPath("." + id + ".part"); }

void handleInit(request& r, response& w) {
  if (r.method != "POST") return httpError(w, 405, "POST only");
  int64_t size = 0;
  if (!parseInt64(query(r, "size"), &size) || size < 0) return httpError(w, 400, "bad size");

  std::string id = randHex(8);
  std::string part = partPath(id);
  int fd = open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return httpError(w, 500, "can't create file");
  // Reserve the blocks now: a sparse file of the full length would only fail later, chunk by
  // chunk, once the disk is full.
  int rc = size > 0 ? posix_fallocate(fd, 0, size) : 0;
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = ftruncate(fd, size) == 0 ? 0 : errno;
  if (rc != 0) {
    close(fd);
    unlink(part.c_str());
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
  if (!u || !parseInt64(query(r, "off"), &off) || off < 0 || len < 0 || off > u->size || len > u->size - off)
    return httpError(w, 400, "bad chunk");

  char* buf = copyBuffer();
  int64_t copied = 0;
  bool failed = false;
  while (copied < len) {
    int64_t n = readBody(r, buf, static_cast<size_t>(std::min<int64_t>(kCopyBuffer, len - copied)));
    if (n <= 0 || u->ended) {
      failed = true;
      break;
    }
    for (int64_t at = 0; at < n;) {
      ssize_t k = pwrite(u->f, buf + at, static_cast<size_t>(n - at), off + copied + at);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        failed = true;
        break;
      }
      at += k;
    }
    if (failed) break;
    copied += n;
  }
  if (failed || u->ended) return httpError(w, 400, "chunk interrupted");

  {
    std::lock_guard lk(u->mu);
    // An empty chunk stores nothing: recording its offset would count the real chunk sent there
    // later as 0 bytes, and the upload could never complete.
    if (copied > 0 && u->have.emplace(off, copied).second) u->got += copied;
    u->last = monoNow();
  }
  write(w, "ok");
}

void handleDone(request& r, response& w) {
  std::string id = query(r, "id");
  uploadPtr u = getUpload(id);
  if (!u) return httpError(w, 400, "unknown upload");
  if (u->got < u->size) return httpError(w, 409, "missing data");
  if (takeUpload(id) != u) return httpError(w, 400, "unknown upload");

  std::string folder = u->dir.empty() ? gDataDir : gDataDir + "/" + u->dir;
  makeDirs(folder);
  std::string target;
  {
    std::lock_guard lk(gCompleteMu);
    for (int tries = 0; tries < 1000; ++tries) {
      target = unique(folder + "/" + u->name);
      if (target.empty()) break;
      if (moveNoReplace(partPath(id), target) == 0) break;
      if (errno != EEXIST) {
        target.clear();
        break;
      }
      target.clear();  // taken from outside between the look and the move: look again
    }
  }
  if (target.empty()) return httpError(w, 500, "can't save file");

  std::string saved = target.substr(target.rfind('/') + 1);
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
  logf("received %s  %lld bytes in %.1fs (%.1f MB/s)", saved.c_str(), static_cast<long long>(u->size), secs,
       secs > 0 ? static_cast<double>(u->size) / secs / 1e6 : 0.0);
  writeJSON(w, json{{"name", target.substr(gDataDir.size() + 1)}});
}

void handleAbort(request& r, response& w) {
  std::string id = query(r, "id");
  if (takeUpload(id)) unlink(partPath(id).c_str());
  write(w, "ok");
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
  DIR* d = opendir(gDataDir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= 5 && n.front() == '.' && n.substr(n.size() - 5) == ".part") unlink(dataPath(n).c_str());
  }
  closedir(d);
}

void discardIdleUploads(uploadClock::time_point at) {
  std::lock_guard lk(gUploadsMu);
  for (auto it = gUploads.begin(); it != gUploads.end();) {
    bool idle;
    {
      std::lock_guard ulk(it->second->mu);
      idle = at - it->second->last > kIdleLimit;
    }
    if (idle) {
      it->second->ended = true;
      unlink(partPath(it->first).c_str());
      it = gUploads.erase(it);
    } else {
      ++it;
    }
  }
}

void cleanupUploads() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    discardIdleUploads(monoNow());
  }
}

void resetUploads() {
  std::lock_guard lk(gUploadsMu);
  for (auto& [id, u] : gUploads) u->ended = true;
  gUploads.clear();
}

namespace {
const bool registered = onReset(resetUploads);
}
