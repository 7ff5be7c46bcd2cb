#include "list.h"

#include "clock.h"
#include "core.h"
#include "files.h"
#include "folders.h"
#include "hidden.h"
#include "jsonbody.h"
#include "reply.h"
#include "push.h"
#include "received.h"
#include "sending.h"
#include "shared.h"
#include "state.h"
#include "sys.h"
#include "upload.h"
#include "watch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr size_t kMaxClearBody = 4 << 20;

struct listItem {
  std::string name;
  int64_t size = 0;
  double mtime = 0;
  bool shared = false;
  int64_t push = 0;
  std::string from;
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

// One row as JSON, members in the record's order, empty ones left out. The list is asked for
// every second by every open page, so it is written straight into the answer.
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

std::optional<listItem> entryFor(const std::string& name, const std::string& path, bool shared, bool host,
                                 const fileInfo* known = nullptr) {
  bool received = isReceived(name);
  if (!host && received) return std::nullopt;  // phones are never offered back what phones sent
  if (isHidden(name)) return std::nullopt;
  fileInfo st;
  if (known) {
    st = *known;
  } else if (statPath(path, true, &st) != pathState::exists) {
    return std::nullopt;
  }
  listItem it;
  it.name = name;
  it.shared = shared;
  it.push = pushOf(name);
  sendProgress sp;
  if (st.kind == fileKind::dir) {
    auto sum = summarize(path);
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
  if (received) it.from = "phone";
  return it;
}

// The data folder's top level, read again only when the folder reports a change. Only plain
// files (not links) keep their status between reads: a folder's own time moves with its content,
// which the folder itself does not report, and a link's target may change anywhere.
struct folderEntry {
  std::string name;
  bool plain = false;  // a regular file whose status below is current
  fileInfo st;
};

struct folderSnapshot {
  std::mutex mu;
  std::string dir;        // the folder watched
  folderWatchPtr watch;   // null when there is none (then every list reads afresh)
  bool valid = false;
  std::shared_ptr<const std::vector<folderEntry>> entries;
};

folderSnapshot gSnap;

// A fresh process has read nothing yet: the next list reads the folder afresh.
const bool registered = onReset([] {
  std::lock_guard lk(gSnap.mu);
  gSnap.valid = false;
  gSnap.entries.reset();
});

// True when the folder changed (or may have) since the last look. Caller holds gSnap.mu.
bool folderChangedLocked() {
  if (gSnap.dir != gDataDir) {
    gSnap.dir = gDataDir;
    gSnap.watch = watchFolder(gSnap.dir);
    gSnap.valid = false;
  }
  if (!gSnap.watch) return true;
  bool changed = folderChanged(*gSnap.watch);
  return changed || !gSnap.valid;
}

std::shared_ptr<const std::vector<folderEntry>> readDataFolder() {
  std::lock_guard lk(gSnap.mu);
  if (!folderChangedLocked() && gSnap.entries) return gSnap.entries;
  auto entries = std::make_shared<std::vector<folderEntry>>();
  std::vector<dirEntry> found;
  readDir(gDataDir, true, true, &found);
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

}  // namespace

namespace {

// The whole answer for one view.
std::string buildList(bool host) {
  std::vector<listItem> items;

  auto entries = readDataFolder();
  items.reserve(entries->size());
  for (auto const& e : *entries) {
    if (auto it = entryFor(e.name, dataPath(e.name), false, host, e.plain ? &e.st : nullptr))
      items.push_back(std::move(*it));
  }

  for (auto const& [name, path] : sharedItems()) {
    if (auto it = entryFor(name, path, true, host)) items.push_back(std::move(*it));
  }

  if (host) {
    auto nowWall = wallNow();
    double top = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(nowWall.time_since_epoch()).count()) +
                 1000000.0;
    auto nowMono = monoNow();
    for (auto& u : uploadRows()) {
      if (nowMono - u.last > std::chrono::seconds(10)) continue;
      listItem it;
      it.name = std::move(u.path);
      it.size = u.size;
      it.mtime = top;
      it.from = "phone";
      it.state = "receiving";
      it.pct = u.size >= 1 ? static_cast<int>(u.got * 100 / u.size) : 0;
      it.done = u.got;
      items.push_back(std::move(it));
    }
  }

  std::vector<const listItem*> order;
  order.reserve(items.size());
  for (auto const& it : items) order.push_back(&it);
  std::stable_sort(order.begin(), order.end(), [](const listItem* a, const listItem* b) { return a->mtime > b->mtime; });
  std::string out = "[";
  out.reserve(items.size() * 96 + 2);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    appendItem(out, *order[i]);
  }
  out += "]\n";
  return out;
}

// Every open page asks for the list each second. Requests that arrive while a build for their view
// runs wait for the next build and share it: each still gets a list begun after it arrived.
struct listBuilds {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t started = 0;   // builds begun so far
  uint64_t finished = 0;  // builds ended so far
  std::shared_ptr<const std::string> last;
};

listBuilds gBuilds[2];

std::shared_ptr<const std::string> sharedList(bool host) {
  listBuilds& b = gBuilds[host ? 1 : 0];
  std::unique_lock lk(b.mu);
  // a build that is already running began before this request: only the next one will do
  uint64_t want = b.started + 1;
  for (;;) {
    if (b.finished >= want) return b.last;
    if (!b.running) break;
    b.cv.wait(lk);
  }
  b.running = true;
  ++b.started;
  lk.unlock();
  std::shared_ptr<const std::string> out;
  try {
    out = std::make_shared<const std::string>(buildList(host));
  } catch (...) {
    lk.lock();
    b.running = false;
    ++b.finished;
    b.last = std::make_shared<const std::string>("[]\n");
    b.cv.notify_all();
    throw;
  }
  lk.lock();
  b.last = out;
  b.running = false;
  ++b.finished;
  b.cv.notify_all();
  return out;
}

}  // namespace

void handleList(request& r, response& w) {
  auto out = sharedList(isHost(r));
  setHeader(w, "Content-Type", "application/json");
  setHeader(w, "Cache-Control", "no-store");
  write(w, *out);
}

void handleClear(request& r, response& w) {
  std::string body;
  textList list;
  if (readBodyWithin(r, kMaxClearBody, &body) == bodyStatus::tooLarge) return httpError(w, 413, "list too large");
  if (parseTextList(body, true, &list) != bodyStatus::ok) return httpError(w, 400, "bad list");
  body = std::string();

  int cleared = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string name(list[i]);
    if (sendState(name).state == "sending") continue;
    // a shared item leaves the list by being unshared; anything else is hidden
    if (!stopSharing(name)) hide(name);
    ++cleared;
  }
  writeJSON(w, json{{"cleared", cleared}});
}

bool localPath(const std::string& name, std::string* path) {
  if (sharedLookup(name, path)) return true;
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string::npos) return false;
  std::string p = dataPath(name);
  if (statPath(p, true, nullptr) != pathState::exists) return false;
  *path = p;
  return true;
}

void handleOpenFile(request& r, response& w) {
  std::string path;
  if (localPath(query(r, "name"), &path)) {
    if (query(r, "reveal") == "1") {
      revealFile(path);
    } else {
      shellExecute("open", path, "");
    }
  }
  writeJSON(w, json{{"ok", true}});
}
