/*
 * Keeps one byte counter per download path and a list of stopped names, so that rows can show
 * "sending" or "sent" and running sends can be cut off. A request starts or continues its counter
 * through statFor, and the hook from sendCounter adds each body write through countSent. The first
 * time a counter reaches its file's size, countSent adds the transfer to the statistics once.
 * sendState, sendingNow and sendsUnder read the counters against time windows. stopOnLaptop writes
 * an expiry into the stop list and bumps stopsMade, which the sendGoesOn closures compare before
 * they look at the list. When both locks are needed, statsMu is always taken before a record's own
 * mutex.
 */
#include "stores/sending.h"

#include "stores/changes.h"
#include "base/clock.h"
#include "base/resets.h"

#include "stores/settings.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace kivo {

// Every field guarded by mu; the table's lock, when both are held, is taken first.
struct sendStat {
  std::mutex mu;
  int64_t bytes = 0;             // body bytes written since the counter last restarted
  int64_t size = 0;              // the file's size as the latest request saw it
  monoClock::time_point last{};  // latest request start or body write
  bool counted = false;          // this transfer is already in the statistics
};

namespace {

// A counter idle longer than this restarts from zero at the next request instead of adding to its
// earlier bytes.
constexpr auto kRestartAfter = std::chrono::seconds(8);
// Window after the last activity during which an incomplete counter still counts as moving.
constexpr auto kSendingFor = std::chrono::seconds(4);
constexpr auto kStopFor = std::chrono::seconds(20);
// Thirty minutes: counters idle longer than this add nothing to a folder's byte total.
constexpr auto kFolderCountsFor = std::chrono::seconds(1800);

std::mutex statsMu;
std::map<std::string, std::shared_ptr<sendStat>> stats;  // guarded by statsMu

std::mutex stopMu;
std::map<std::string, monoClock::time_point, std::less<>> stopped;  // guarded by stopMu
// Grows with every stop, so a running send looks at the stop list only after one was made.
std::atomic<uint64_t> stopsMade{0};

}  // namespace

countHook sendCounter(std::shared_ptr<sendStat> st, std::string name) {
  // goesOn is built here, so the stop count it has seen is the one current when the hook is made.
  return [st = std::move(st), goesOn = sendGoesOn(std::move(name))](int64_t n) {
    countSent(*st, n);
    return goesOn();
  };
}

std::function<bool()> sendGoesOn(std::string name) {
  // A send that is running when a stop comes started before it: requests made while the stop
  // holds are refused before they send anything.
  return [name = std::move(name), seen = stopsMade.load(), cut = false]() mutable {
    // Once a stop has cut this send, it stays cut even after the stop entry expires.
    if (cut) return false;
    uint64_t now = stopsMade.load();
    // No stop since the last look, so stopMu is never taken on the common path.
    if (now == seen) return true;
    seen = now;
    cut = isStoppedOnLaptop(name);
    return !cut;
  };
}

std::shared_ptr<sendStat> statFor(const std::string& path, int64_t size, bool fresh) {
  auto now = monoNow();
  std::shared_ptr<sendStat> out;
  bool created = false;
  {
    std::lock_guard lock(statsMu);
    // operator[] inserts an empty pointer for a path not seen before, which the next lines fill.
    auto& slot = stats[path];
    if (!slot) {
      slot = std::make_shared<sendStat>();
      created = true;
    }
    // Taken inside statsMu, in the same order as sendingNow and sendsUnder.
    std::lock_guard own(slot->mu);
    // For example, with the last activity 10 s ago, 10 > 8 restarts the counter, and clearing
    // counted lets the new transfer be counted again.
    if (fresh || now - slot->last > kRestartAfter) {
      slot->bytes = 0;
      slot->counted = false;
    }
    slot->size = size;
    slot->last = now;
    out = slot;
  }
  // Signalled after statsMu is released, and only when the path got its first counter.
  if (created) listChanged();
  return out;
}

void countSent(sendStat& st, int64_t n) {
  auto now = monoNow();
  int64_t done = -1;
  {
    std::lock_guard lock(st.mu);
    st.bytes += n;
    st.last = now;
    // A zero-size file is never counted. With size 1000, writes of 600 and then 400 count once
    // with 1000, and later bytes add nothing more.
    if (!st.counted && st.size >= 1 && st.bytes >= st.size) {
      st.counted = true;
      done = st.size;
    }
  }
  // Called after st.mu is released; addStats takes the statistics lock and saves.
  if (done >= 0) addStats(true, done, 1);
}

sendProgress sendState(const std::string& path) {
  std::shared_ptr<sendStat> st;
  {
    std::lock_guard lock(statsMu);
    auto it = stats.find(path);
    if (it == stats.end()) return {};
    // The copied pointer keeps the record alive after statsMu is released, even if forgetSend
    // erases it meanwhile.
    st = it->second;
  }
  auto now = monoNow();
  std::lock_guard lock(st->mu);
  // A complete counter reads "sent" however long ago it moved.
  if (st->size > 0 && st->bytes >= st->size) return {"sent", 100, st->size};
  if (now - st->last < kSendingFor) {
    // For example, 500 of 2000 bytes gives 25.
    int pct = st->size >= 1 ? static_cast<int>(st->bytes * 100 / st->size) : 0;
    return {"sending", std::min(pct, 99), st->bytes};
  }
  return {};
}

std::vector<std::string> sendingNow() {
  auto now = monoNow();
  std::vector<std::string> out;
  std::lock_guard lock(statsMu);
  for (auto& [path, st] : stats) {
    std::lock_guard own(st->mu);
    bool whole = st->size > 0 && st->bytes >= st->size;
    if (!whole && now - st->last < kSendingFor) out.push_back(path);
  }
  return out;
}

bool hasSendRecord(const std::string& path) {
  std::lock_guard lock(statsMu);
  return stats.count(path) != 0;
}

bool hasSendsUnder(const std::string& folder) {
  // The slash keeps "a" from matching "ab/x"; since keys are sorted, the first key not below the
  // prefix starts with it if any key does.
  std::string prefix = folder + "/";
  std::lock_guard lock(statsMu);
  auto it = stats.lower_bound(prefix);
  return it != stats.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool isStoppedOnLaptop(std::string_view name) {
  auto now = monoNow();
  std::lock_guard lock(stopMu);
  auto it = stopped.find(name);
  // Expired entries are not removed here; they only stop counting.
  return it != stopped.end() && it->second > now;
}

folderSends sendsUnder(const std::string& folder) {
  std::string prefix = folder + "/";
  auto now = monoNow();
  folderSends out;
  std::lock_guard lock(statsMu);
  for (auto it = stats.lower_bound(prefix); it != stats.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    sendStat& st = *it->second;
    std::lock_guard own(st.mu);
    // The cap keeps an overshooting counter within its file, so 1500 bytes counted against size
    // 1000 add 1000.
    if (now - st.last < kFolderCountsFor) out.bytes += std::min(st.bytes, st.size);
    if (now - st.last < kSendingFor) out.active = true;
  }
  return out;
}

void stopOnLaptop(const std::string& name) {
  {
    std::lock_guard lock(stopMu);
    // A repeated stop moves the expiry to 20 s from now.
    stopped[name] = monoNow() + kStopFor;
  }
  // Bumped after the entry is in place, so a closure that sees the new count also finds the entry.
  ++stopsMade;
}

void forgetSend(const std::string& name) {
  {
    std::lock_guard lock(statsMu);
    // The exact name first, then every key that starts with name followed by a slash.
    stats.erase(name);
    std::string prefix = name + "/";
    auto it = stats.lower_bound(prefix);
    while (it != stats.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = stats.erase(it);
  }
  listChanged();
}

void resetSending() {
  {
    std::lock_guard lock(statsMu);
    stats.clear();
  }
  {
    std::lock_guard lock(stopMu);
    stopped.clear();
  }
  listChanged();
}

namespace {
const bool registered = onReset(resetSending);
}

}  // namespace kivo
