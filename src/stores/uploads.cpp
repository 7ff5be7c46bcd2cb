#include "stores/uploads.h"

#include "base/globals.h"
#include "base/resets.h"
#include "platform/files.h"
#include "stores/budget.h"
#include "stores/received.h"

#include <thread>

namespace kivo {

namespace {

// Copy buffers kept between chunks at most (the page sends six at a time).
constexpr size_t kSpareBuffers = 6;
constexpr auto kIdleLimit = std::chrono::hours(6);
// An upload that has stored no byte of its file holds its full reservation for nothing: a page
// closed right after init, or a client hoarding space. It gets far less time than one that has
// made progress and may be resumed. (An empty file is complete at init and holds nothing.)
constexpr auto kNoByteLimit = std::chrono::minutes(10);
// An upload that stored nothing for this long gives its space back until its client returns.
constexpr auto kParkAfter = std::chrono::minutes(10);
// Often enough that the no-byte limit is kept to within a minute.
constexpr auto kSweepEvery = std::chrono::seconds(60);

std::mutex gUploadsMu;
std::map<std::string, uploadPtr> gUploads;  // guarded by gUploadsMu

std::mutex gSpareMu;
std::vector<std::unique_ptr<char[]>> gSpare;  // guarded by gSpareMu

// Lets the spare buffers go when no upload is left to use them; called with gUploadsMu held.
void dropSparesIfIdle() {
  if (!gUploads.empty()) return;
  std::vector<std::unique_ptr<char[]>> gone;
  std::lock_guard lk(gSpareMu);
  gone.swap(gSpare);
}

}  // namespace

upload::upload(osFile file, std::string safeName, std::string safeDir, int64_t bytes, std::string from)
    : name(std::move(safeName)),
      dir(std::move(safeDir)),
      size(bytes),
      client(std::move(from)),
      t0(wallNow()),
      start(monoNow()),
      last(start),
      f(file) {}

upload::~upload() {
  if (f != kNoFile) closeFile(f);
}

void upload::stored(int64_t off, int64_t len) {
  std::lock_guard lk(mu);
  if (len > 0) {
    got += cov.add(off, len);
    if (have.size() < coverage::kMaxSpans) have.emplace(off, len);
  }
  last = monoNow();
}

bool upload::roomFor(int64_t off, int64_t len) {
  std::lock_guard lk(mu);
  return cov.roomFor(off, len);
}

bool upload::whole() {
  std::lock_guard lk(mu);
  return cov.whole(size);
}

std::vector<int64_t> upload::haveOffsets() {
  std::vector<int64_t> out;
  std::lock_guard lk(mu);
  out.reserve(have.size());
  for (auto const& [off, len] : have) out.push_back(off);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> upload::spans() {
  std::lock_guard lk(mu);
  return cov.list();
}

monoClock::time_point upload::lastMove() {
  std::lock_guard lk(mu);
  return last;
}

bool upload::idleAt(monoClock::time_point at) {
  std::lock_guard lk(mu);
  return at - last > kIdleLimit || (got == 0 && at - start > kNoByteLimit);
}

osFile upload::beginWrite(const std::string& id, bool* full) {
  *full = false;
  std::lock_guard lk(fileMu);
  if (ended) return kNoFile;
  if (isParked) {
    // Its space was given back while it slept: what the file lacks of its length is claimed again
    // as for a new upload (the bytes kept are on the disk already).
    if (claimSpace(id, client, size - parkedLength) != claimResult::granted) {
      *full = true;
      return kNoFile;
    }
    osFile g = openForUpdate(partPath(id));
    if (g == kNoFile) {
      releaseSpace(id);
      return kNoFile;
    }
    if (!reserveSpace(g, size)) {
      setLength(g, parkedLength);
      closeFile(g);
      releaseSpace(id);
      *full = true;
      return kNoFile;
    }
    spaceTaken(id);
    f = g;
    isParked = false;
  }
  if (f == kNoFile) return kNoFile;
  ++writers;
  return f;
}

void upload::endWrite() {
  std::lock_guard lk(fileMu);
  --writers;
}

int64_t upload::lastCovered() {
  std::lock_guard lk(mu);
  return cov.end();
}

bool upload::parkIfIdle(const std::string& id, monoClock::time_point at) {
  if (at - lastMove() <= kParkAfter) return false;
  int64_t keep = lastCovered();
  std::lock_guard lk(fileMu);
  if (isParked || writers > 0 || f == kNoFile || ended) return false;
  // Blocks past the last arrived byte go back to the disk; a gap before it keeps its blocks, a few
  // chunks' worth for a client that sends in order.
  setLength(f, keep);
  parkedLength = keep;
  closeFile(f);
  f = kNoFile;
  isParked = true;
  releaseSpace(id);
  return true;
}

bool upload::parked() {
  std::lock_guard lk(fileMu);
  return isParked;
}

void upload::closeNow() {
  std::lock_guard lk(fileMu);
  if (f != kNoFile) closeFile(f);
  f = kNoFile;
}

// Beside where the file will be saved, so that saving it is a rename on one disk.
std::string partPath(const std::string& id) { return filesPath("." + id + ".part"); }

bool addUpload(const std::string& id, uploadPtr u) {
  std::lock_guard lk(gUploadsMu);
  size_t mine = 0, phones = 0;
  for (auto const& [uid, v] : gUploads) {
    if (v->client == u->client) ++mine;
    if (!v->client.empty()) ++phones;
  }
  if (mine >= kMaxUploadsPerClient || (!u->client.empty() && phones >= kMaxUploads)) return false;
  gUploads[id] = std::move(u);
  return true;
}

uploadPtr findUpload(const std::string& id) {
  std::lock_guard lk(gUploadsMu);
  auto it = gUploads.find(id);
  return it == gUploads.end() ? nullptr : it->second;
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

std::vector<uploadRow> uploadRows() {
  std::vector<uploadRow> rows;
  std::lock_guard lk(gUploadsMu);
  rows.reserve(gUploads.size());
  for (auto const& [id, u] : gUploads) {
    uploadRow row;
    row.path = u->dir.empty() ? u->name : u->dir + "/" + u->name;
    row.size = u->size;
    row.got = u->got;
    row.last = u->lastMove();
    rows.push_back(std::move(row));
  }
  return rows;
}

copyBuffer::copyBuffer() {
  {
    std::lock_guard lk(gSpareMu);
    if (!gSpare.empty()) {
      p = std::move(gSpare.back());
      gSpare.pop_back();
    }
  }
  if (!p) p.reset(new char[kCopyBuffer]);
}

copyBuffer::~copyBuffer() {
  // kept only while an upload may still use it (the uploads lock first, as everywhere)
  std::lock_guard lk(gUploadsMu);
  if (gUploads.empty()) return;
  std::lock_guard slk(gSpareMu);
  if (gSpare.size() < kSpareBuffers) gSpare.push_back(std::move(p));
}

void cleanupParts() {
  for (const std::string& dir : {gDataDir, filesDir()}) {
    std::vector<dirEntry> entries;
    readDir(dir, false, true, &entries);
    for (auto const& e : entries) {
      std::string_view n = e.name;
      if (n.size() >= 5 && n.front() == '.' && n.substr(n.size() - 5) == ".part") removeFile(dir + "/" + std::string(n));
    }
  }
}

void discardIdleUploads(monoClock::time_point at) {
  std::vector<std::pair<std::string, uploadPtr>> dropped, kept;
  {
    std::lock_guard lk(gUploadsMu);
    for (auto it = gUploads.begin(); it != gUploads.end();) {
      upload& u = *it->second;
      if (u.idleAt(at)) {
        u.ended = true;
        dropped.emplace_back(it->first, it->second);
        it = gUploads.erase(it);
      } else {
        kept.emplace_back(it->first, it->second);
        ++it;
      }
    }
    dropSparesIfIdle();
  }
  for (auto const& [id, u] : dropped) {
    u->closeNow();
    removeFile(partPath(id));
    releaseSpace(id);
  }
  // outside the table's lock: parking touches the disk
  for (auto const& [id, u] : kept) u->parkIfIdle(id, at);
}

void cleanupUploads() {
  for (;;) {
    std::this_thread::sleep_for(kSweepEvery);
    discardIdleUploads(monoNow());
    // a record whose write met a full disk is written once there is room again
    saveReceivedIfBehind();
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
