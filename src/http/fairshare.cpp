#include "http/serverstate.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace kivo {

using clk = std::chrono::steady_clock;

// ---- serving slots: a phone's connection holds one while a thread serves it ----

namespace {

// Under s.mu.
bool slotFree(serverState& s, const httpConn* c) {
  if (s.servingInShard[c->shard] >= s.phoneSlotsPerShard) return false;
  auto it = s.servingByHost.find(c->host);
  return it == s.servingByHost.end() || it->second < s.limits.servingPerAddress;
}

void countSlot(serverState& s, httpConn* c) {
  ++s.servingInShard[c->shard];
  ++s.servingByHost[c->host];
  c->hasSlot = true;
}

}  // namespace

bool takeSlot(serverState& s, httpConn* c) {
  std::lock_guard lk(s.mu);
  if (slotFree(s, c)) {
    countSlot(s, c);
    return true;
  }
  c->waitingSince = clk::now();
  s.waiting.push_back(c);
  s.waitingCount.store(s.waiting.size(), std::memory_order_relaxed);
  return false;
}

std::vector<httpConn*> giveSlot(serverState& s, httpConn* c) {
  std::vector<httpConn*> wake;
  {
    std::lock_guard lk(s.mu);
    c->hasSlot = false;
    --s.servingInShard[c->shard];
    auto it = s.servingByHost.find(c->host);
    if (it != s.servingByHost.end() && --it->second == 0) s.servingByHost.erase(it);
    // The address served least goes first, the longest waiting among equals: a phone making
    // one request is not queued behind another address's hundred.
    for (;;) {
      auto pick = s.waiting.end();
      size_t least = SIZE_MAX;
      for (auto w = s.waiting.begin(); w != s.waiting.end(); ++w) {
        if (!slotFree(s, *w)) continue;
        auto it = s.servingByHost.find((*w)->host);
        size_t n = it == s.servingByHost.end() ? 0 : it->second;
        if (n < least) {
          least = n;
          pick = w;
        }
      }
      if (pick == s.waiting.end()) break;
      countSlot(s, *pick);
      wake.push_back(*pick);
      s.waiting.erase(pick);
    }
    s.waitingCount.store(s.waiting.size(), std::memory_order_relaxed);
  }
  return wake;
}

std::vector<httpConn*> waitedTooLong(serverState& s, clk::duration limit) {
  std::vector<httpConn*> out;
  auto now = clk::now();
  std::lock_guard lk(s.mu);
  for (auto w = s.waiting.begin(); w != s.waiting.end();) {
    if (now - (*w)->waitingSince < limit) {
      ++w;
      continue;
    }
    out.push_back(*w);
    w = s.waiting.erase(w);
  }
  s.waitingCount.store(s.waiting.size(), std::memory_order_relaxed);
  return out;
}

// ---- making room at the cap ----

void noteArrival(serverState& s, httpConn* c) {
  c->serial = ++s.serials;
  s.arrivals.emplace_back(c, c->serial);
  // what ended or was answered goes now and then, so the list stays about as long as the live
  if (s.arrivals.size() > 2 * s.live.size() + 64) {
    std::erase_if(s.arrivals, [&](const std::pair<httpConn*, uint64_t>& a) {
      return !s.live.count(a.first) || a.first->serial != a.second || a.first->requested.load();
    });
  }
}

namespace {

// Under s.mu: the oldest parked connection that never sent a request, or null. Entries that ended
// or sent a request go; the ones being served right now stay for later.
httpConn* oldestFresh(serverState& s) {
  std::vector<std::pair<httpConn*, uint64_t>> busy;
  httpConn* found = nullptr;
  while (!s.arrivals.empty() && !found && busy.size() < 64) {
    auto [c, serial] = s.arrivals.front();
    s.arrivals.pop_front();
    if (!s.live.count(c) || c->serial != serial || c->requested.load(std::memory_order_relaxed)) continue;
    if (c->parkedUntil.load(std::memory_order_acquire) == 0) {
      busy.emplace_back(c, serial);
      continue;
    }
    found = c;
  }
  s.arrivals.insert(s.arrivals.begin(), busy.begin(), busy.end());
  return found;
}

}  // namespace

// A newcomer at the total cap takes the place of a phone's parked connection: first of one that
// never sent a request (a flood of empty connections costs its senders alone), else of one
// waiting longest for its next request (its client opens another when it needs one).
bool closeAnIdle(serverState& s) {
  std::lock_guard lk(s.mu);
  if (httpConn* c = oldestFresh(s)) {
    int64_t until = c->parkedUntil.load(std::memory_order_acquire);
    if (until != 0 && c->parkedUntil.compare_exchange_strong(until, 0)) {
      shutdownBoth(c->sock);
      return true;
    }
  }
  httpConn* best = nullptr;
  bool bestFresh = false;
  int64_t bestUntil = 0;
  for (httpConn* c : s.live) {
    // a lingering one is taken as readily: it was ending anyway
    if (c->laptop) continue;
    int64_t until = c->parkedUntil.load(std::memory_order_acquire);
    if (until == 0) continue;
    bool fresh = !c->requested.load(std::memory_order_relaxed);
    if (best && (bestFresh && !fresh)) continue;
    if (best && bestFresh == fresh && until >= bestUntil) continue;
    best = c;
    bestFresh = fresh;
    bestUntil = until;
  }
  // as the sweep ends one: the set reports it, and the thread that takes it finds its end
  if (!best || !best->parkedUntil.compare_exchange_strong(bestUntil, 0)) return false;
  shutdownBoth(best->sock);
  return true;
}

}  // namespace kivo
