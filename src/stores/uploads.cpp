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

upload::upload(osFile file, std::string safeName, std::string safeDir, int64_t bytes, std::string from,
               std::string phoneName, bool journal)
    : name(std::move(safeName)),
      dir(std::move(safeDir)),
      size(bytes),
      client(std::move(from)),
      phone(std::move(phoneName)),
      journaled(journal),
      t0(wallNow()),
      start(monoNow()),
      last(start),
      f(file) {}

upload::~upload() {
  if (f != kNoFile) closeFile(f);
}

void upload::stored(int64_t off, int64_t len) {
  {
    std::lock_guard lk(mu);
    if (len > 0) {
      got += cov.add(off, len);
      if (have.size() < coverage::kMaxSpans) have.emplace(off, len);
    }
    last = monoNow();
  }
  if (len > 0) restored = false;
  if (journaled && len > 0) journalChanged(false);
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
  if (journaled && journalSyncs()) syncFile(f);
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

void upload::restore(const journalEntry& e, monoClock::time_point lastAt, int64_t length) {
  {
    std::lock_guard lk(mu);
    for (auto const& [from, to] : e.spans) got += cov.add(from, to - from);
    for (auto const& [off, len] : e.chunks) have.emplace(off, len);
    last = lastAt;
  }
  std::lock_guard lk(fileMu);
  if (length < size) {
    // parked when the process ended: its space is claimed again when its phone comes back
    isParked = true;
    parkedLength = length;
  }
  syncedGot = got;
  keptAtStart = got.load();
  restored = true;
}

journalEntry upload::journalState(const std::string& id, bool sync) {
  journalEntry e;
  e.id = id;
  e.name = name;
  e.dir = dir;
  e.size = size;
  e.client = client;
  e.phone = phone;
  monoClock::time_point lastAt;
  int64_t covered = 0;
  {
    std::lock_guard lk(mu);
    e.spans = cov.list();
    if (e.spans.size() > kJournalSpans) e.spans.resize(kJournalSpans);
    for (auto const& [off, len] : have) {
      if (e.chunks.size() >= kJournalSpans) break;
      if (spansHold(e.spans, off, len)) e.chunks.emplace_back(off, len);
    }
    covered = got;
    lastAt = last;
  }
  e.last = std::chrono::duration_cast<std::chrono::seconds>((wallNow() - (monoNow() - lastAt)).time_since_epoch()).count();
  if (sync) {
    // what was read above was written before it was counted, so a flush now holds it all
    std::lock_guard lk(fileMu);
    if (covered != syncedGot && f != kNoFile) syncFile(f);
    syncedGot = covered;
  }
  return e;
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
  if (u->journaled) journalChanged(true);
  return u;
}

std::vector<std::pair<std::string, uploadPtr>> journaledUploads() {
  std::vector<std::pair<std::string, uploadPtr>> out;
  std::lock_guard lk(gUploadsMu);
  for (auto const& [id, u] : gUploads)
    if (u->journaled && !u->ended) out.emplace_back(id, u);
  return out;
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
    row.restored = u->restored;
    row.phone = u->phone;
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
    if (u->journaled) journalChanged(true);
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
