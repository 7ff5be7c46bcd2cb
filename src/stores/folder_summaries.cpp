#include "stores/folder_summaries.h"

#include "base/log.h"
#include "base/resets.h"
#include "platform/files.h"
#include "platform/watch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace kivo {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(5);
// A tree that keeps changing (a large file being copied in) is walked again at most this often.
constexpr auto kWalkGap = std::chrono::seconds(1);
// Summaries nobody asked for in this long are dropped with their watch.
constexpr auto kKeepUnasked = std::chrono::minutes(10);
constexpr auto kSweepEvery = std::chrono::minutes(1);
// A tree that could not be watched is summed on a timer for this long before a watch is tried again.
constexpr auto kWatchAgainAfter = std::chrono::minutes(10);

struct keptSum {
  std::shared_ptr<const dirSum> sum;
  treeWatchPtr watch;  // null: the tree is summed again every kFreshFor
  bool stale = false;  // the watch heard a change since the walk
  monoClock::time_point asked{};
  monoClock::time_point watchAgainAt{};  // after a watch failed: not tried again before this
};

std::mutex cacheMu;
std::map<std::string, keptSum> cache;     // guarded by cacheMu
std::map<std::string, bool> loggedMode;   // guarded by cacheMu: the last mode logged for a path
monoClock::time_point lastSweep{};        // guarded by cacheMu
std::atomic<uint64_t> gVersion{1};
constexpr auto kPollEvery = std::chrono::milliseconds(50);
std::atomic<std::chrono::steady_clock::rep> gLastPoll{0};  // when summariesVersion last looked at the watches

std::chrono::system_clock::time_point mtimeOf(const fileInfo& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mtimeNs)));
}

// One walk of the tree at root, and the watch that covers what it read.
struct walk {
  const std::string& root;
  dirSum& sum;
  treeWatch* watch;  // null once the tree cannot be watched (any more)
  int folders = 0;
  std::string whyNot;  // why it cannot, for the log
};

// Adds the regular files below the folder rel of the root. Unreadable entries are left out; links
// are never followed, not even one put in place of a folder while the walk runs (each folder is
// opened below the root with the way checked). Each directory is closed before its children are
// walked, so a deep tree costs no more than one open directory at a time. Each folder is watched
// before it is read, so a change after the read is heard.
void walkDir(const std::string& rel, walk& wk) {
  bool watched = false;
  if (wk.watch) {
    if (++wk.folders > kMaxWatchedFolders) {
      wk.watch = nullptr;
      wk.whyNot = "more than " + std::to_string(kMaxWatchedFolders) + " folders";
    } else {
      watched = watchTreeFolder(*wk.watch, rel.empty() ? wk.root : wk.root + "/" + rel);
    }
  }
  std::vector<dirEntry> entries;
  bool read = readDirBelow(wk.root, rel, true, &entries);  // hidden names and everything below them stay out
  // A folder that can be read but not watched leaves the tree unwatched; one that cannot be read
  // either adds nothing, and its parent's watch hears when that changes (the root has none).
  if (wk.watch && !watched && (read || rel.empty())) {
    wk.watch = nullptr;
    wk.whyNot = "the system refused a watch";
  }
  if (!read) return;
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (auto const& e : entries) {
    if (!e.known) continue;
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.info.kind == fileKind::dir) {
      walkDir(childRel, wk);
    } else if (e.info.kind == fileKind::file) {
      wk.sum.files.push_back({childRel, e.info.size, e.info.mtimeNs});
      wk.sum.size += e.info.size;
      wk.sum.count += 1;
      wk.sum.mtime = std::max(wk.sum.mtime, mtimeOf(e.info));
    }
  }
}

// Notes the changes the watches heard. Caller holds cacheMu.
void pollLocked() {
  bool any = false;
  for (auto& [path, k] : cache) {
    if (k.watch && !k.stale && treeChanged(*k.watch)) {
      k.stale = true;
      any = true;
    }
  }
  if (any) gVersion.fetch_add(1);
}

// Drops the summaries (and watches) of folders nobody asked about in a long while: unshared ones
// above all. A list that kept one builds its row again. Caller holds cacheMu.
void sweepLocked(monoClock::time_point now) {
  if (now - lastSweep < kSweepEvery) return;
  lastSweep = now;
  if (std::erase_if(cache, [&](auto const& kv) { return now - kv.second.asked > kKeepUnasked; }) > 0)
    gVersion.fetch_add(1);
}

void logMode(const std::string& path, bool watched, const std::string& whyNot) {
  auto it = loggedMode.find(path);
  if (it != loggedMode.end() && it->second == watched) return;
  loggedMode[path] = watched;
  if (watched) {
    logLine("folder %s: watched for changes", path.c_str());
  } else {
    logLine("folder %s: not watched (%s), summed again every 5 s", path.c_str(), whyNot.c_str());
  }
}

}  // namespace

std::shared_ptr<const dirSum> summarize(const std::string& path, bool* current) {
  auto now = monoNow();
  {
    std::lock_guard lock(cacheMu);
    auto it = cache.find(path);
    if (it != cache.end()) {
      keptSum& k = it->second;
      k.asked = now;
      if (k.watch && !k.stale && treeChanged(*k.watch)) {
        k.stale = true;
        gVersion.fetch_add(1);
      }
      if (k.watch && !k.stale) {
        if (current) *current = true;
        return k.sum;
      }
      if (k.watch ? now - k.sum->at < kWalkGap : now - k.sum->at < kFreshFor) {
        if (current) *current = false;
        return k.sum;
      }
    }
    sweepLocked(now);
  }
  auto sum = std::make_shared<dirSum>();
  sum->at = now;
  // A watch that failed is not tried at every walk: adding and removing a thousand folder watches
  // costs the system seconds.
  bool tryWatch = true;
  {
    std::lock_guard lock(cacheMu);
    auto it = cache.find(path);
    if (it != cache.end() && !it->second.watch && now < it->second.watchAgainAt) tryWatch = false;
  }
  treeWatchPtr watch = tryWatch ? watchTree(path) : nullptr;
  walk wk{path, *sum, watch.get(), 0, {}};
  if (!watch) wk.whyNot = tryWatch ? "the system cannot watch folders" : "";
  walkDir("", wk);  // a root that is a link is not followed either
  if (!wk.watch) watch.reset();
  std::sort(sum->files.begin(), sum->files.end(),
            [](const manifestEntry& a, const manifestEntry& b) { return a.rel < b.rel; });
  std::lock_guard lock(cacheMu);
  if (tryWatch) logMode(path, watch != nullptr, wk.whyNot);
  if (current) *current = watch != nullptr;
  keptSum& k = cache[path];
  if (tryWatch && !watch) k.watchAgainAt = now + kWatchAgainAfter;
  // a list that showed the tree as moving (its summary was stale or timed) may keep it now
  if (watch && k.sum && (k.stale || !k.watch)) gVersion.fetch_add(1);
  k.sum = sum;
  k.watch = std::move(watch);
  k.stale = false;
  k.asked = now;
  return sum;
}

uint64_t summariesVersion() {
  // Every list asks, thousands of times a second under load; the watches are looked at a few
  // times a second at most, which no one polling the list once a second can tell.
  // (the real clock: this saves work, it decides nothing a test's clock should steer)
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = gLastPoll.load(std::memory_order_relaxed);
  if (now - last >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollEvery).count() &&
      gLastPoll.compare_exchange_strong(last, now)) {
    std::lock_guard lock(cacheMu);
    pollLocked();
  }
  return gVersion.load();
}

void invalidateDirCache() {
  std::map<std::string, keptSum> old;
  {
    std::lock_guard lock(cacheMu);
    old.swap(cache);
    gVersion.fetch_add(1);
  }
  // the watches close outside the lock
}

sendProgress folderSendState(const std::string& name, int64_t total) {
  folderSends f = sendsUnder(name);
  if (total >= 1 && f.bytes >= total) return {"sent", 100, total};
  if (f.active && total >= 1) {
    return {"sending", static_cast<int>(std::min<int64_t>(f.bytes * 100 / total, 99)), f.bytes};
  }
  return {};
}

namespace {
const bool registered = onReset([] {
  invalidateDirCache();
  std::lock_guard lock(cacheMu);
  loggedMode.clear();
});
}

}  // namespace kivo
