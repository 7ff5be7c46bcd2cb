#include "http/idleset.h"

#include "base/clock.h"
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kivo {


namespace {
// Reports taken from the system per wait: one call serves a burst of ready connections.
constexpr size_t kBatch = 64;
// A leader serving one connection for longer than this is taken to be blocked (a handler waiting
// on a slow peer, a dialog, the disk): the lead passes to another thread so that the rest of its
// set is not held up. The watch looks this often while requests are being served.
constexpr auto kStuckAfter = std::chrono::milliseconds(2);
constexpr auto kWatchEvery = std::chrono::milliseconds(2);

int64_t ticks(monoClock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

// One readiness set and its threads. One thread at a time leads: it waits on the set, takes a
// batch of reports and serves them one after the other on its own stack, so that a short request
// costs no hand-over between threads. The others follow, asleep, and take the lead only when the
// leader is about to block (it says so, or the watch sees it serving for too long), so a slow
// handler never holds up the set's other connections for long.
struct shard {
  osReadySet rs;
  std::mutex mu;
  std::condition_variable cv;  // followers wait here for the lead to be free
  std::vector<uint64_t> ready;  // reported and not yet served, from readyAt on
  size_t readyAt = 0;
  bool led = false;
  uint64_t epoch = 0;  // changes whenever the lead is taken or given up
  size_t followers = 0;
  std::atomic<size_t> threads{0};
  // When the leader began serving its current connection (ticks); 0 while it is not serving.
  std::atomic<int64_t> servingSince{0};
  std::atomic<uint64_t> served{0};
};

struct idleSet {
  idleSetHooks hooks;
  std::vector<std::unique_ptr<shard>> shards;
  size_t maxThreads = 1;  // per shard
  std::chrono::milliseconds threadIdle{30000};
  std::chrono::milliseconds sweepEvery{500};

  std::atomic<bool> stopping{false};
  std::mutex mu;  // the timer's waits and the stop's
  std::condition_variable cv;
  bool timerRunning = false;
  // Requests are being served: the timer watches the leaders at a short pace, not only at the
  // sweep's.
  std::atomic<bool> busy{false};
};

namespace {

// The set this thread serves for, and the lead it holds (its epoch) while it leads.
thread_local const std::shared_ptr<idleSet>* tlSet = nullptr;
thread_local shard* tlShard = nullptr;
thread_local uint64_t tlEpoch = 0;

void poolThread(std::shared_ptr<idleSet> sp, shard* sh);

// Adds a thread to sh; called under its lock. False when none can be had.
bool spawn(const std::shared_ptr<idleSet>& sp, shard& sh) {
  ++sh.threads;
  try {
    std::thread(poolThread, sp, &sh).detach();
    return true;
  } catch (const std::system_error& e) {
    --sh.threads;
    logLine("http: no thread to be had: %s", e.what());
    return false;
  }
}

// The leader will not be back soon: a follower (or a new thread) takes the lead. Under sh's lock.
void passLead(const std::shared_ptr<idleSet>& sp, shard& sh) {
  sh.led = false;
  ++sh.epoch;
  sh.servingSince.store(0, std::memory_order_relaxed);
  if (sh.followers > 0)
    sh.cv.notify_one();
  else if (sh.threads < sp->maxThreads && !sp->stopping)
    spawn(sp, sh);
  // at the cap the lead waits for the first thread to come back
}

void markBusy(idleSet& s) {
  if (s.busy.load()) return;
  std::lock_guard lk(s.mu);
  s.busy.store(true);
  s.cv.notify_all();
}

void leave(idleSet& s, shard& sh) {
  --sh.threads;
  std::lock_guard lk(s.mu);
  s.cv.notify_all();
}

void poolThread(std::shared_ptr<idleSet> sp, shard* shp) {
  idleSet& s = *sp;
  shard& sh = *shp;
  tlSet = &sp;
  tlShard = &sh;
  std::unique_lock lk(sh.mu);
  for (;;) {
    while (sh.led && !s.stopping) {
      ++sh.followers;
      bool woken = sh.cv.wait_for(lk, s.threadIdle, [&] { return !sh.led || s.stopping.load(); });
      --sh.followers;
      if (!woken) {
        // nothing to do for a while, and a leader is there: this thread is not needed
        lk.unlock();
        return leave(s, sh);
      }
    }
    if (s.stopping) break;
    sh.led = true;
    uint64_t mine = ++sh.epoch;
    tlEpoch = mine;
    while (!s.stopping) {
      if (sh.readyAt == sh.ready.size()) {
        sh.ready.clear();
        sh.readyAt = 0;
        lk.unlock();
        uint64_t keys[kBatch];
        size_t n = readyWaitMany(sh.rs, s.threadIdle, keys, kBatch);
        lk.lock();
        sh.ready.insert(sh.ready.end(), keys, keys + n);
        continue;
      }
      uint64_t key = sh.ready[sh.readyAt++];
      sh.servingSince.store(ticks(monoClock::now()));
      sh.served.fetch_add(1);
      lk.unlock();
      markBusy(s);
      s.hooks.serve(key);
      lk.lock();
      if (sh.epoch != mine) break;  // the lead went on without this thread: follow
      sh.servingSince.store(0, std::memory_order_relaxed);
    }
    tlEpoch = 0;
    if (sh.epoch == mine) {
      // stopping: let go of the lead so that nothing waits for it
      sh.led = false;
      ++sh.epoch;
    }
  }
  lk.unlock();
  leave(s, sh);
}

// Passes on the lead of every shard whose leader has served one connection for too long.
void watchLeaders(const std::shared_ptr<idleSet>& sp) {
  int64_t limit = ticks(monoClock::now() - kStuckAfter);
  for (auto& shp : sp->shards) {
    shard& sh = *shp;
    int64_t since = sh.servingSince.load();
    if (since == 0 || since > limit) continue;
    std::lock_guard lk(sh.mu);
    if (sh.led && sh.servingSince.load() == since) passLead(sp, sh);
  }
}

// True when no leader serves and none has served since last time.
bool quiet(idleSet& s, std::vector<uint64_t>& lastServed) {
  bool q = true;
  for (size_t i = 0; i < s.shards.size(); ++i) {
    shard& sh = *s.shards[i];
    uint64_t n = sh.served.load();
    if (n != lastServed[i] || sh.servingSince.load() != 0) q = false;
    lastServed[i] = n;
  }
  return q;
}

void timerThread(std::shared_ptr<idleSet> sp) {
  idleSet& s = *sp;
  std::vector<uint64_t> lastServed(s.shards.size(), 0);
  auto nextSweep = monoClock::now() + s.sweepEvery;
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    auto until = s.busy ? std::min(nextSweep, monoClock::now() + kWatchEvery) : nextSweep;
    s.cv.wait_until(lk, until);
    if (s.stopping) break;
    lk.unlock();
    if (s.busy) {
      watchLeaders(sp);
      if (quiet(s, lastServed)) {
        s.busy.store(false);
        // a request that began as the flag fell is seen here, or its leader sees the flag down
        if (!quiet(s, lastServed)) s.busy.store(true);
      }
    }
    if (monoClock::now() >= nextSweep) {
      s.hooks.sweep();
      nextSweep = monoClock::now() + s.sweepEvery;
    }
    lk.lock();
  }
  s.timerRunning = false;
  s.cv.notify_all();
}

}  // namespace

std::shared_ptr<idleSet> idleSetStart(idleSetHooks hooks, size_t maxThreads, std::chrono::milliseconds threadIdle,
                                      std::chrono::milliseconds sweepEvery, std::string* err) {
  auto sp = std::make_shared<idleSet>();
  sp->hooks = std::move(hooks);
  sp->threadIdle = threadIdle;
  sp->sweepEvery = sweepEvery;
  size_t count = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  sp->maxThreads = std::max<size_t>(std::max<size_t>(maxThreads, 1) / count, 2);
  for (size_t i = 0; i < count; ++i) {
    auto sh = std::make_unique<shard>();
    sh->rs = readySetOpen(err);
    if (sh->rs.poll < 0) {
      for (auto& o : sp->shards) readySetClose(o->rs);
      return nullptr;
    }
    sh->ready.reserve(kBatch);
    sp->shards.push_back(std::move(sh));
  }
  {
    std::lock_guard lk(sp->mu);
    try {
      sp->timerRunning = true;
      std::thread(timerThread, sp).detach();
    } catch (const std::system_error& e) {
      sp->timerRunning = false;
      if (err) *err = e.what();
      for (auto& o : sp->shards) readySetClose(o->rs);
      return nullptr;
    }
  }
  for (auto& sh : sp->shards) {
    std::lock_guard lk(sh->mu);
    spawn(sp, *sh);
  }
  return sp;
}

bool idlePark(idleSet& s, osSocket sock, uint64_t key) {
  // by the socket, so that a connection always returns to the set that already watches it
  shard& sh = *s.shards[idleSetFor(sock, s.shards.size())];
  return !s.stopping && readyArm(sh.rs, sock, key);
}

void idleMayBlock() {
  if (!tlShard || tlEpoch == 0) return;
  shard& sh = *tlShard;
  std::lock_guard lk(sh.mu);
  if (sh.epoch == tlEpoch && sh.led) passLead(*tlSet, sh);
  tlEpoch = 0;
}

namespace {
size_t threadCount(idleSet& s) {
  size_t n = 0;
  for (auto& sh : s.shards) n += sh->threads.load();
  return n;
}
}  // namespace

void idleSetStop(idleSet& s, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  auto until = monoClock::now() + limit;
  // followers are woken by their condition, leaders waiting on the system by a wake-up; the
  // serving ones come back on their own
  while (threadCount(s) > 0 || s.timerRunning) {
    lk.unlock();
    for (auto& sh : s.shards) {
      { std::lock_guard g(sh->mu); }
      sh->cv.notify_all();
      readyWake(sh->rs);
    }
    lk.lock();
    s.cv.wait_until(lk, std::min(until, monoClock::now() + std::chrono::milliseconds(20)));
    if (monoClock::now() >= until) break;
  }
  if (threadCount(s) == 0 && !s.timerRunning) {
    // nothing can call the hooks any more: let go of what they hold
    s.hooks = {};
    for (auto& sh : s.shards) readySetClose(sh->rs);
  }
}

size_t idleSetThreads(idleSet& s) { return threadCount(s); }
size_t idleSetShards(idleSet& s) { return s.shards.size(); }
size_t idleSetShardThreads(idleSet& s) { return s.maxThreads; }

size_t idleSetFor(osSocket s, size_t count) {
  // Fibonacci hashing: the product's high bits depend on every bit of the value, so values that
  // share their low bits (Windows' are all multiples of 4) still land everywhere
  uint64_t mixed = static_cast<uint64_t>(s) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>((mixed >> 32) % count);
}

}  // namespace kivo
