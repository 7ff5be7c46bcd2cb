#include "stores/upjournal.h"

#include "base/clock.h"
#include "base/globals.h"
#include "base/jsonfile.h"
#include "base/names.h"
#include "base/resets.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace kivo {

namespace {

constexpr int kJournalVersion = 1;
// A chunk's write is journaled within this; the page's six chunks at a time, each stored on its
// own request, would otherwise cost a synchronised write each.
constexpr auto kEvery = std::chrono::seconds(1);

// A folder as safeDir leaves it: safe names joined by "/".
bool isSafeDir(std::string_view dir) {
  if (dir.empty()) return true;
  for (size_t at = 0;;) {
    size_t slash = dir.find('/', at);
    std::string_view part = dir.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || safeName(part) != part) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

ojson pairsJSON(const byteSpans& v) {
  ojson out = ojson::array();
  for (auto const& [a, b] : v) out.push_back(ojson::array({a, b}));
  return out;
}

// [[a, b], ...] with whole numbers; false for anything else or more than kJournalSpans pairs.
bool readPairs(const json& v, byteSpans* out) {
  if (!v.is_array() || v.size() > kJournalSpans) return false;
  for (auto const& p : v) {
    int64_t a = 0, b = 0;
    if (!p.is_array() || p.size() != 2 || !asInt64(p[0], &a) || !asInt64(p[1], &b)) return false;
    out->emplace_back(a, b);
  }
  return true;
}

// Why e cannot be restored, or "" when it holds together.
std::string checkEntry(const journalEntry& e) {
  if (e.size <= 0) return "no size";
  if (e.name.empty() || safeName(e.name) != e.name) return "unsafe name";
  if (!isSafeDir(e.dir)) return "unsafe folder";
  int64_t at = -1;
  for (auto const& [from, to] : e.spans) {
    // disjoint and apart: a covered byte is never counted twice
    if (from <= at || from >= to || to > e.size) return "bad spans";
    at = to;
  }
  int64_t prev = -1;
  for (auto const& [off, len] : e.chunks) {
    if (off <= prev || len <= 0 || off > e.size - len) return "bad chunks";
    prev = off;
    // a chunk named to a resuming client must have every byte on the disk, or it is never sent
    // again and the file never completes
    if (!spansHold(e.spans, off, len)) return "chunk outside its spans";
  }
  return "";
}

// Never destroyed: the writer waits on them until the process ends, static destructors included.
std::mutex& gMu = *new std::mutex;
std::condition_variable& gCv = *new std::condition_variable;
std::function<std::vector<journalEntry>()> gSource;  // guarded by gMu
bool gDirty = false;                                  // guarded by gMu
bool gUrgent = false;                                 // guarded by gMu
bool gWriting = false;                                // guarded by gMu
bool gThread = false;                                 // guarded by gMu
// The pace of writes follows the real clock even where a test moves the program's own.
monoClock::time_point gLast{};                        // guarded by gMu: the latest write's end
long long gWrites = 0;                                // guarded by gMu
uint64_t gEpoch = 0;                                  // guarded by gMu: a reset drops a pending write

// One write of what the source gives now; false when the disk refused it (memory stays right, and
// the next change writes again).
bool writeOnce(const std::function<std::vector<journalEntry>()>& source) {
  if (!source) return false;
  std::vector<journalEntry> entries = source();
  return writeFileAtomic(dataPath(kJournalFile), encodeJournal(entries), 0644);
}

void writerLoop() {
  std::unique_lock lk(gMu);
  for (;;) {
    gCv.wait(lk, [] { return gDirty; });
    // chunks that come within a second of the last write wait for the next one
    gCv.wait_until(lk, gLast + kEvery, [] { return gUrgent || !gDirty; });
    if (!gDirty) continue;
    gDirty = gUrgent = false;
    gWriting = true;
    auto source = gSource;
    uint64_t epoch = gEpoch;
    lk.unlock();
    bool written = writeOnce(source);
    lk.lock();
    gWriting = false;
    if (epoch == gEpoch && source) ++gWrites;
    // A refused write (a full disk; on Windows, a scanner or a reader that has the file open) is
    // made again at the next pace: left for the next chunk, the journal could stay behind the
    // uploads until a restart, which would then drop what it no longer names.
    if (!written && epoch == gEpoch && source) gDirty = true;
    gLast = monoClock::now();
    gCv.notify_all();
  }
}

}  // namespace

bool isUploadId(std::string_view id) {
  if (id.size() != 16) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool spansHold(const byteSpans& spans, int64_t off, int64_t len) {
  auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(off, std::numeric_limits<int64_t>::max()));
  return it != spans.begin() && std::prev(it)->first <= off && std::prev(it)->second - len >= off;
}

std::string encodeJournal(const std::vector<journalEntry>& entries) {
  std::vector<const journalEntry*> byId;
  for (auto const& e : entries) byId.push_back(&e);
  std::sort(byId.begin(), byId.end(), [](auto* a, auto* b) { return a->id < b->id; });
  ojson ups = ojson::object();
  for (auto* e : byId) {
    ojson one;
    one["name"] = e->name;
    one["dir"] = e->dir;
    one["size"] = e->size;
    one["client"] = e->client;
    one["phone"] = e->phone;
    one["spans"] = pairsJSON(e->spans);
    one["chunks"] = pairsJSON(e->chunks);
    one["last"] = e->last;
    ups[e->id] = std::move(one);
  }
  ojson all;
  all["version"] = kJournalVersion;
  all["uploads"] = std::move(ups);
  return jsonText(all);
}

std::vector<journalEntry> parseJournal(std::string_view text, std::vector<std::string>* complaints) {
  std::vector<journalEntry> out;
  json v = json::parse(text, nullptr, false);
  if (!v.is_object() || !v.contains("uploads") || !v["uploads"].is_object() || v.value("version", json()) != kJournalVersion) {
    complaints->push_back("upload journal unreadable, every partial upload is dropped");
    return out;
  }
  for (auto const& [id, u] : v["uploads"].items()) {
    journalEntry e;
    e.id = id;
    std::string why;
    int64_t lastAt = 0;
    if (!isUploadId(id)) {
      why = "bad id";
    } else if (!u.is_object() || !u.value("name", json()).is_string() || !u.value("dir", json()).is_string() ||
               !u.value("client", json()).is_string() || !u.value("phone", json()).is_string() ||
               !u.contains("size") || !asInt64(u["size"], &e.size) || !u.contains("last") ||
               !asInt64(u["last"], &lastAt) || !u.contains("spans") || !readPairs(u["spans"], &e.spans) ||
               !u.contains("chunks") || !readPairs(u["chunks"], &e.chunks)) {
      why = "missing or mistyped fields";
    } else {
      e.name = u["name"];
      e.dir = u["dir"];
      e.client = u["client"];
      e.phone = u["phone"];
      e.last = lastAt;
      why = checkEntry(e);
    }
    if (!why.empty()) {
      // an id that is not one is not repeated into the log as it stands
      complaints->push_back("upload journal: entry " + (isUploadId(id) ? id : std::string("?")) + " dropped (" + why + ")");
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

restorePlan planRestore(const std::vector<journalEntry>& entries, const std::vector<partFile>& files) {
  restorePlan plan;
  std::map<std::string, int64_t> found;
  for (auto const& f : files) found[f.id] = f.length;
  std::map<std::string, bool> kept;
  for (auto const& e : entries) {
    auto it = found.find(e.id);
    if (it == found.end()) {
      plan.dropped.push_back("upload " + e.id + " dropped: its partial file is gone");
      continue;
    }
    if (e.spans.empty()) {
      plan.dropped.push_back("upload " + e.id + " dropped: nothing of it had arrived");
      continue;
    }
    int64_t len = it->second;
    int64_t end = e.spans.empty() ? 0 : e.spans.back().second;
    if (len != e.size && (len < end || len > e.size)) {
      plan.dropped.push_back("upload " + e.id + " dropped: its partial file has " + std::to_string(len) +
                             " bytes, not " + std::to_string(e.size));
      continue;
    }
    plan.keep.push_back(e);
    plan.lengths.push_back(len);
    kept[e.id] = true;
  }
  for (auto const& f : files)
    if (!kept.count(f.id)) plan.deleteParts.push_back(f.id);
  return plan;
}

void setJournalSource(std::function<std::vector<journalEntry>()> snapshot) {
  std::lock_guard lk(gMu);
  gSource = std::move(snapshot);
}

void journalChanged(bool now) {
  std::lock_guard lk(gMu);
  // only the instance that restored the uploads at start keeps the journal
  if (!gSource) return;
  gDirty = true;
  gUrgent = gUrgent || now;
  if (!gThread) {
    gThread = true;
    // runs to the end of the process, as the program's other background tasks
    std::thread(writerLoop).detach();
  }
  gCv.notify_all();
}

void writeJournalNow() {
  std::unique_lock lk(gMu);
  gCv.wait(lk, [] { return !gWriting; });
  gWriting = true;
  gDirty = gUrgent = false;
  auto source = gSource;
  lk.unlock();
  writeOnce(source);
  lk.lock();
  gWriting = false;
  ++gWrites;
  // the write at start only clears what start dropped: the first chunk after it is not held back
  gCv.notify_all();
}

long long journalWrites() {
  std::lock_guard lk(gMu);
  return gWrites;
}

void resetJournal() {
  std::unique_lock lk(gMu);
  gCv.wait(lk, [] { return !gWriting; });
  gDirty = gUrgent = false;
  gWrites = 0;
  gSource = nullptr;
  ++gEpoch;
}

namespace {
const bool registered = onReset(resetJournal);
}

}  // namespace kivo
