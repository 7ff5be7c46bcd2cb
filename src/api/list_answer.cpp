#include "api/list_answer.h"

#include "stores/phones.h"
#include "stores/changes.h"
#include "base/clock.h"
#include "base/globals.h"
#include "platform/files.h"
#include "stores/folder_summaries.h"
#include "http/gzip.h"
#include "stores/hidden.h"
#include "api/paths.h"
#include "stores/push.h"
#include "stores/received.h"
#include "http/reply.h"
#include "stores/sending.h"
#include "stores/shared.h"
#include "base/resets.h"
#include "stores/uploads.h"
#include "platform/watch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

namespace {

struct listItem {
  std::string name;
  int64_t size = 0;
  double mtime = 0;
  bool shared = false;
  int64_t push = 0;
  std::string from;
  std::string by;  // the phone that sent a received entry, when known
  std::string state;
  int pct = 0;
  int64_t done = 0;
  bool folder = false;
  int count = 0;
};

void appendNumber(std::string& out, double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<size_t>(p - buf));
  out += t;
  // written as the JSON library writes a whole double, so every answer looks the same
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// One row as JSON, members in the record's order, empty ones left out.
void appendItem(std::string& out, const listItem& it) {
  out += "{\"name\":";
  appendJSONString(out, it.name);
  out += ",\"size\":";
  out += std::to_string(it.size);
  out += ",\"mtime\":";
  appendNumber(out, it.mtime);
  if (it.shared) out += ",\"shared\":true";
  if (it.push != 0) out += ",\"push\":" + std::to_string(it.push);
  if (!it.from.empty()) {
    out += ",\"from\":";
    appendJSONString(out, it.from);
  }
  if (!it.by.empty()) {
    out += ",\"by\":";
    appendJSONString(out, it.by);
  }
  if (!it.state.empty()) {
    out += ",\"state\":";
    appendJSONString(out, it.state);
  }
  if (it.pct != 0) out += ",\"pct\":" + std::to_string(it.pct);
  if (it.done != 0) out += ",\"done\":" + std::to_string(it.done);
  if (it.folder) out += ",\"folder\":true";
  if (it.count != 0) out += ",\"count\":" + std::to_string(it.count);
  out += '}';
}

// Seconds with the milliseconds as the fraction.
double seconds(int64_t ns) {
  int64_t ms = ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);  // whole milliseconds, rounded down
  return static_cast<double>(ms) / 1000.0;
}

double seconds(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

// keep (when given) tells whether the row stays right until a source says otherwise: a folder
// whose summary is watched and that nothing is being sent from.
std::optional<listItem> entryFor(const std::string& name, const std::string& path, bool shared, bool host,
                                 const fileInfo* known = nullptr, bool* keep = nullptr) {
  if (keep) *keep = false;
  bool received = isReceived(name);
  if (!host && received) return std::nullopt;  // phones are never offered back what phones sent
  if (isHidden(name)) return std::nullopt;
  fileInfo st;
  std::string walkFrom = path;
  if (known) {
    st = *known;
  } else if (!reachableRoot(path, shared, &walkFrom) || statPath(path, true, &st) != pathState::exists) {
    // a link that leads out of the data folder, or nowhere, offers nothing a phone could fetch
    return std::nullopt;
  }
  listItem it;
  it.name = name;
  it.shared = shared;
  it.push = pushOf(name);
  sendProgress sp;
  if (st.kind == fileKind::dir) {
    bool current = false;
    auto sum = summarize(walkFrom, &current);
    if (keep) *keep = current && !hasSendsUnder(name);
    it.folder = true;
    it.size = sum->size;
    it.count = sum->count;
    it.mtime = sum->mtime == std::chrono::system_clock::time_point{} ? seconds(st.mtimeNs) : seconds(sum->mtime);
    sp = folderSendState(name, it.size);
  } else if (st.kind == fileKind::file) {
    it.size = st.size;
    it.mtime = seconds(st.mtimeNs);
    sp = sendState(name);
  } else {
    return std::nullopt;
  }
  it.state = sp.state;
  it.pct = sp.pct;
  it.done = sp.done;
  if (received) {
    it.from = "phone";
    it.by = senderOf(name);
  }
  return it;
}

// ---- the data folder's top level ----

// Read again only when the folder reports a change. Only plain files (not links) keep their status
// between reads: a folder's own time moves with its content, which the folder itself does not
// report, and a link's target may change anywhere.
struct folderEntry {
  std::string name;
  bool plain = false;  // a regular file whose status below is current
  fileInfo st;
};

using folderEntries = std::shared_ptr<const std::vector<folderEntry>>;

struct folderSnapshot {
  std::mutex mu;
  std::string dir;        // the folder watched
  folderWatchPtr watch;   // null when there is none (then every list reads afresh)
  bool valid = false;
  folderEntries entries;
};

folderSnapshot gSnap;

// True when the folder changed (or may have) since the last look. Caller holds gSnap.mu.
bool folderChangedLocked() {
  std::string dir = filesDir();
  if (gSnap.dir != dir) {
    gSnap.dir = dir;
    gSnap.watch = watchFolder(gSnap.dir);
    gSnap.valid = false;
  }
  if (!gSnap.watch) return true;
  bool changed = folderChanged(*gSnap.watch);
  return changed || !gSnap.valid;
}

// The same pointer for as long as the folder has not changed.
folderEntries readDataFolder() {
  std::lock_guard lk(gSnap.mu);
  if (!folderChangedLocked() && gSnap.entries) return gSnap.entries;
  auto entries = std::make_shared<std::vector<folderEntry>>();
  std::vector<dirEntry> found;
  bool read = readDir(gSnap.dir, true, true, &found);
  if (read) {
    // the records beside the files keep only names that are still there
    presentNames there;
    there.reserve(found.size());
    for (auto const& e : found) there.insert(e.name);
    keepHiddenAmong(there);
    keepReceivedAmong(there);
    keepSendersAmong(there);
  }
  entries->reserve(found.size());
  for (auto& e : found) {
    folderEntry fe;
    fe.name = std::move(e.name);
    if (e.known && e.info.kind == fileKind::file) {
      fe.plain = true;
      fe.st = e.info;
    }
    entries->push_back(std::move(fe));
  }
  gSnap.entries = entries;
  gSnap.valid = gSnap.watch != nullptr;
  return entries;
}

// ---- rows in the order of the answer ----

// Rows go largest mtime first; equal times keep the order of their sources (the data folder as
// read, then the shared items, then the uploads), as a stable sort of them all would.
struct rowKey {
  double mtime = 0;
  uint64_t seq = 0;
};

bool before(const rowKey& a, const rowKey& b) { return a.mtime > b.mtime || (a.mtime == b.mtime && a.seq < b.seq); }

constexpr uint64_t kFolderSeq = 0, kSharedSeq = uint64_t{1} << 40, kUploadSeq = uint64_t{2} << 40;

struct builtRow {
  rowKey key;
  std::string json;
};

// Where a row that must be looked at each time comes from.
struct liveSource {
  uint64_t seq = 0;
  std::string name, path;
  bool shared = false;
  const fileInfo* known = nullptr;  // points into the kept folder entries
};

// The arriving uploads of the laptop's view: their time is the clock's.
void uploadRowsInto(std::vector<builtRow>& out) {
  auto nowWall = wallNow();
  double top =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(nowWall.time_since_epoch()).count()) +
      1000000.0;
  auto nowMono = monoNow();
  uint64_t k = 0;
  for (auto& u : uploadRows()) {
    uint64_t seq = kUploadSeq + k++;
    // one kept from before a restart shows until its phone is back, however long that takes
    if (!u.restored && nowMono - u.last > std::chrono::seconds(10)) continue;
    listItem it;
    it.name = std::move(u.path);
    it.size = u.size;
    it.mtime = top;
    it.from = "phone";
    it.state = u.restored ? "waiting" : "receiving";
    if (u.restored) it.by = u.phone;
    it.pct = u.size >= 1 ? static_cast<int>(u.got * 100 / u.size) : 0;
    it.done = u.got;
    builtRow r{{it.mtime, seq}, {}};
    appendItem(r.json, it);
    out.push_back(std::move(r));
  }
}

void liveRowsInto(const std::vector<liveSource>& live, bool host, std::vector<builtRow>& out) {
  for (auto const& s : live) {
    if (auto it = entryFor(s.name, s.path, s.shared, host, s.known)) {
      builtRow r{{it->mtime, s.seq}, {}};
      appendItem(r.json, *it);
      out.push_back(std::move(r));
    }
  }
  if (host) uploadRowsInto(out);
  std::stable_sort(out.begin(), out.end(), [](const builtRow& a, const builtRow& b) { return before(a.key, b.key); });
}

// ---- the kept answer of one view ----

struct settledRow {
  rowKey key;
  size_t at = 0, len = 0;  // its JSON in keptView::settledText
};

// A root's own status (not following a link) and its target's, as kind and time together.
struct rootLook {
  int64_t own = -1, to = -1;
  bool operator==(const rootLook&) const = default;
};

struct keptView {
  std::mutex mu;
  bool valid = false;
  uint64_t version = 0;
  uint64_t sums = 0;  // the folder summaries' version the kept folder rows were built from
  std::vector<std::pair<std::string, rootLook>> sharedRoots;  // of the kept shared folder rows
  monoClock::time_point rootsLookedAt{};
  folderEntries folder;             // the folder read the rows were built from
  std::vector<settledRow> settled;  // rows that change only with the version or the folder
  std::string settledText;
  std::vector<liveSource> live;
  std::string liveSeen;  // the live rows of the kept answer, keys and text, to tell a change
  std::shared_ptr<const std::string> answer;
  std::shared_ptr<const std::string> kept;  // the last answer made, also while answer is reset
  std::shared_ptr<const std::string> gzip;  // of kept, once it was asked for again
};

keptView gKept[2];

const bool registered = onReset([] {
  {
    std::lock_guard lk(gSnap.mu);
    gSnap.valid = false;
    gSnap.entries.reset();
  }
  for (auto& v : gKept) {
    std::lock_guard lk(v.mu);
    v.valid = false;
    v.answer.reset();
    v.kept.reset();
    v.gzip.reset();
  }
});

// What a shared root looked like when its row was kept: the row holds while it looks the same.
rootLook lookOf(const std::string& path) {
  rootLook l;
  fileInfo own, to;
  if (statPath(path, false, &own) == pathState::exists) l.own = own.mtimeNs * 4 + static_cast<int>(own.kind);
  if (statPath(path, true, &to) == pathState::exists) l.to = to.mtimeNs * 4 + static_cast<int>(to.kind);
  return l;
}

// A folder row whose summary stays right is built once, with the settled rows; any other row is
// looked at on every call. Caller holds v.mu.
void keepOrLive(keptView& v, liveSource src, bool host, std::vector<builtRow>& rows) {
  bool keep = false;
  rootLook look = src.shared ? lookOf(src.path) : rootLook{};
  auto it = entryFor(src.name, src.path, src.shared, host, src.known, &keep);
  if (!keep) {
    v.live.push_back(std::move(src));
    return;
  }
  builtRow r{{it->mtime, src.seq}, {}};
  appendItem(r.json, *it);
  rows.push_back(std::move(r));
  // a data-folder entry that is renamed, replaced or removed is heard by the data folder's watch;
  // a shared root elsewhere is looked at now and then
  if (src.shared) v.sharedRoots.push_back({src.path, look});
}

// True when a kept shared root no longer looks as it did; looks at most once a second. Caller
// holds v.mu.
bool sharedRootsMovedLocked(keptView& v) {
  auto now = monoNow();
  if (v.sharedRoots.empty() || now - v.rootsLookedAt < std::chrono::seconds(1)) return false;
  v.rootsLookedAt = now;
  for (auto const& [path, look] : v.sharedRoots) {
    if (!(lookOf(path) == look)) return true;
  }
  return false;
}

// Rebuilds the settled rows and the list of live sources. Caller holds v.mu.
void settleLocked(keptView& v, bool host, uint64_t version, uint64_t sums, folderEntries folder) {
  v.settled.clear();
  v.settledText.clear();
  v.live.clear();
  v.sharedRoots.clear();
  v.rootsLookedAt = monoNow();
  std::vector<builtRow> rows;
  rows.reserve(folder->size());
  uint64_t i = 0;
  for (auto const& e : *folder) {
    uint64_t seq = kFolderSeq + i++;
    // a plain file's row moves only with the folder or the stores, unless it has been sent
    if (e.plain && !hasSendRecord(e.name)) {
      if (auto it = entryFor(e.name, filesPath(e.name), false, host, &e.st)) {
        builtRow r{{it->mtime, seq}, {}};
        appendItem(r.json, *it);
        rows.push_back(std::move(r));
      }
    } else {
      keepOrLive(v, {seq, e.name, filesPath(e.name), false, e.plain ? &e.st : nullptr}, host, rows);
    }
  }
  uint64_t j = 0;
  for (auto& [name, path] : sharedItems()) keepOrLive(v, {kSharedSeq + j++, name, path, true, nullptr}, host, rows);

  std::stable_sort(rows.begin(), rows.end(), [](const builtRow& a, const builtRow& b) { return before(a.key, b.key); });
  size_t total = 0;
  for (auto const& r : rows) total += r.json.size();
  v.settledText.reserve(total);
  v.settled.reserve(rows.size());
  for (auto const& r : rows) {
    v.settled.push_back({r.key, v.settledText.size(), r.json.size()});
    v.settledText += r.json;
  }
  v.folder = std::move(folder);
  v.version = version;
  v.sums = sums;
  v.valid = true;
  v.liveSeen.clear();
  v.answer.reset();
}

std::string liveSignature(const std::vector<builtRow>& live) {
  std::string sig;
  for (auto const& r : live) {
    sig.append(reinterpret_cast<const char*>(&r.key.seq), sizeof r.key.seq);
    sig += r.json;
    sig += '\n';  // never inside a row: JSON escapes it
  }
  return sig;
}

// The settled rows and the live ones merged into one answer.
std::string spliceLocked(const keptView& v, const std::vector<builtRow>& live) {
  std::string out;
  size_t liveBytes = 0;
  for (auto const& r : live) liveBytes += r.json.size();
  out.reserve(v.settledText.size() + liveBytes + v.settled.size() + live.size() + 3);
  out += '[';
  bool first = true;
  auto put = [&](std::string_view row) {
    if (!first) out += ',';
    first = false;
    out += row;
  };
  size_t s = 0, l = 0;
  while (s < v.settled.size() || l < live.size()) {
    if (l == live.size() || (s < v.settled.size() && before(v.settled[s].key, live[l].key))) {
      put(std::string_view(v.settledText).substr(v.settled[s].at, v.settled[s].len));
      ++s;
    } else {
      put(live[l].json);
      ++l;
    }
  }
  out += "]\n";
  return out;
}

}  // namespace

namespace {

// The current answer of v; reused says whether it is the one kept from an earlier call. Caller
// holds v.mu.
std::shared_ptr<const std::string> answerLocked(keptView& v, bool host, bool* reused) {
  // the version is read before any source, so that a change made during the build moves it again
  uint64_t version = listVersion();
  uint64_t sums = summariesVersion();
  folderEntries folder = readDataFolder();
  if (!v.valid || v.version != version || v.sums != sums || v.folder != folder || sharedRootsMovedLocked(v))
    settleLocked(v, host, version, sums, std::move(folder));
  std::vector<builtRow> live;
  liveRowsInto(v.live, host, live);
  std::string seen = liveSignature(live);
  *reused = v.answer && seen == v.liveSeen;
  if (*reused) return v.answer;
  std::string text = spliceLocked(v, live);
  // built again to the same bytes (a source moved and came back): keep them, and their gzip
  if (v.kept && *v.kept == text) {
    v.answer = v.kept;
    v.liveSeen = std::move(seen);
    *reused = true;
    return v.answer;
  }
  v.answer = std::make_shared<const std::string>(std::move(text));
  v.kept = v.answer;
  v.gzip.reset();
  v.liveSeen = std::move(seen);
  return v.answer;
}

// Below this an answer goes plain: it fits a few packets either way.
constexpr size_t kGzipFrom = 8 * 1024;

}  // namespace

std::shared_ptr<const std::string> listAnswer(bool host) {
  keptView& v = gKept[host ? 1 : 0];
  std::lock_guard lk(v.mu);
  bool reused = false;
  return answerLocked(v, host, &reused);
}

listForms listAnswerForms(bool host, bool takesGzip) {
  keptView& v = gKept[host ? 1 : 0];
  std::lock_guard lk(v.mu);
  bool reused = false;
  listForms f;
  f.plain = answerLocked(v, host, &reused);
  if (!takesGzip || f.plain->size() < kGzipFrom) return f;
  if (!v.gzip && reused) v.gzip = std::make_shared<const std::string>(gzipText(*f.plain));
  f.gzip = v.gzip;
  return f;
}

std::string buildListAnswer(bool host) {
  std::vector<listItem> items;
  auto entries = readDataFolder();
  items.reserve(entries->size());
  for (auto const& e : *entries) {
    if (auto it = entryFor(e.name, filesPath(e.name), false, host, e.plain ? &e.st : nullptr))
      items.push_back(std::move(*it));
  }
  for (auto const& [name, path] : sharedItems()) {
    if (auto it = entryFor(name, path, true, host)) items.push_back(std::move(*it));
  }
  std::vector<builtRow> uploads;
  if (host) uploadRowsInto(uploads);

  std::vector<std::pair<double, std::string>> rows;
  rows.reserve(items.size() + uploads.size());
  for (auto const& it : items) {
    rows.emplace_back(it.mtime, std::string());
    appendItem(rows.back().second, it);
  }
  for (auto& u : uploads) rows.emplace_back(u.key.mtime, std::move(u.json));
  std::stable_sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].second;
  }
  out += "]\n";
  return out;
}

}  // namespace kivo
